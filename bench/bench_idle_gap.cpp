// The test window's idle gap: how long the line stays quiet between a reply and the next request while
// Dravik polls D10 to D19. Dravik runs unchanged on the offscreen platform with COM1 on a pseudo-terminal
// whose near end this program plays as the controller: it answers each frame at once and timestamps the
// reply's CR leaving and the next frame's ENQ arriving.
//
//   bench_idle_gap [--seconds S] [--baud B] [--dravik PATH]
//
// With --baud the reply ends when a line of that speed (10 bits a character, as 7E1) would have carried the
// command and the reply; without it the reply goes out at once.

#include "bench/bench_util.h"

#include "core/data_types.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace varnok::bench;

namespace {

constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char CR = 0x0D;

void appendBcc(QByteArray& frame) {
    unsigned sum = 0;
    for (const char c : frame) {
        sum ^= static_cast<unsigned char>(c);
    }
    static const char hex[] = "0123456789ABCDEF";
    frame += hex[(sum >> 4) & 0xF];
    frame += hex[sum & 0xF];
    frame += CR;
}

int hexValue(const QByteArray& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 16);
    return ok ? value : -1;
}

// The controller's answer to one command frame (ENQ .. CR): data registers hold 1000 + operand, a bit
// reads 1, and every write is acknowledged. Frames it does not understand get an error reply "06".
QByteArray answer(const QByteArray& frame) {
    QByteArray reply;
    reply += ACK;
    reply += frame.mid(1, 2);
    const bool read = frame.size() > 4 && frame[4] == 'R';
    const bool write = frame.size() > 4 && frame[4] == 'W';
    const char type = frame.size() > 5 ? frame[5] : 0;
    const varnok::core::DataType* dataType = varnok::core::frameDataType(type);
    const bool bit = dataType != nullptr && dataType->bit;
    if (write) {
        reply += '0';
    } else if (read && bit) {
        reply += "01";
    } else if (read && frame.size() >= 14) {
        const int operand = frame.mid(6, 4).toInt();
        const int bytes = hexValue(frame.mid(10, 2));
        if (bytes <= 0 || bytes % 2 != 0) {
            reply += "206";
        } else {
            reply += '0';
            for (int k = 0; k < bytes / 2; ++k) {
                reply +=
                    QByteArray::number((1000 + operand + k) & 0xFFFF, 16).toUpper().rightJustified(4, '0');
            }
        }
    } else {
        reply += "206";
    }
    appendBcc(reply);
    return reply;
}

QString ms(double ns) {
    return QString::number(ns / 1e6, 'f', 2);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    int baud = 0;
    QString dravik = programFolder() + QStringLiteral("/Dravik");
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--baud" && i + 1 < argc) {
            baud = std::atoi(argv[++i]);
        } else if (arg == "--dravik" && i + 1 < argc) {
            dravik = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_idle_gap [--seconds S] [--baud B] [--dravik PATH]\n");
            return 2;
        }
    }
    QTextStream out(stdout);

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "bench_idle_gap: openpty: %s\n", std::strerror(errno));
        return 1;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    // An empty component registry of our own: Dravik then takes the library that lies beside it.
    QTemporaryDir registry;
    PeerProcess program;
    QString ignored;
    QString error;
    if (!program.start(
            dravik, {},
            {QStringLiteral("QT_QPA_PLATFORM=offscreen"),
             QStringLiteral("VARNOK_COM1=%1").arg(QString::fromLocal8Bit(name)),
             QStringLiteral("VARNOK_REGISTRY=%1").arg(registry.filePath(QStringLiteral("none.reg")))},
            ignored, error, 0)) {
        std::fprintf(stderr, "bench_idle_gap: %s\n", qPrintable(error));
        return 1;
    }

    std::vector<std::int64_t> gaps;
    std::map<QByteArray, int> frameCounts;
    QByteArray frame;
    bool inFrame = false;
    std::int64_t enqAt = 0;
    std::int64_t replyDoneAt = 0;
    std::int64_t firstFrameAt = 0;
    std::int64_t lastFrameAt = 0;
    int frames = 0;
    const std::int64_t startedAt = nowNs();
    const std::int64_t end = startedAt + std::int64_t(seconds * 1e9);
    // Dravik has this long to send its first frame (loading the library, opening the window).
    const std::int64_t firstDeadline = startedAt + 20000000000LL;

    while (nowNs() < end) {
        if (frames == 0 && nowNs() > firstDeadline) {
            std::fprintf(stderr, "bench_idle_gap: Dravik sent nothing within 20 s\n");
            return 1;
        }
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0) {
            continue;
        }
        const std::int64_t now = nowNs();
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == ENQ) {
                inFrame = true;
                frame.clear();
                enqAt = now;
            }
            if (!inFrame) {
                continue;
            }
            frame += c;
            if (c != CR) {
                continue;
            }
            inFrame = false;
            ++frames;
            if (firstFrameAt == 0) {
                firstFrameAt = enqAt;
            }
            lastFrameAt = enqAt;
            if (replyDoneAt != 0) {
                gaps.push_back(enqAt - replyDoneAt);
            }
            ++frameCounts[frame.mid(1, frame.size() - 4)];
            const QByteArray reply = answer(frame);
            if (baud > 0) {
                // The reply's CR leaves when the line would have carried both frames.
                const std::int64_t due =
                    enqAt + std::int64_t(frame.size() + reply.size()) * 10 * 1000000000LL / baud;
                timespec until{time_t(due / 1000000000), long(due % 1000000000)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
                }
            }
            qsizetype written = 0;
            while (written < reply.size()) {
                const ssize_t w =
                    ::write(master, reply.constData() + written, std::size_t(reply.size() - written));
                if (w > 0) {
                    written += w;
                } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    break;
                }
            }
            replyDoneAt = nowNs();
        }
    }
    program.stop();
    ::close(master);
    ::close(slave);

    std::vector<std::int64_t> sorted = gaps;
    const LatencyStats s = summarise(sorted);
    out << "## The test window's idle gap (Dravik polling D10-D19, controller answering "
        << (baud > 0 ? QStringLiteral("at the pace of %1 baud").arg(baud) : QStringLiteral("at once"))
        << ")\n\n";
    out << "Machine: " << machineSummary() << "  \n";
    out << "Frames received: " << frames << " in "
        << QString::number(double(lastFrameAt - firstFrameAt) / 1e9, 'f', 1) << " s ("
        << QString::number(frames > 1 ? double(frames - 1) * 1e9 / double(lastFrameAt - firstFrameAt) : 0,
                           'f', 1)
        << " requests/s). Frames by content:";
    for (const auto& [text, count] : frameCounts) {
        out << " " << QString::fromLatin1(text) << " x" << count << ";";
    }
    out << "\n\n| gaps | median ms | p99 ms | mean ms | min ms | max ms |\n|---|---|---|---|---|---|\n";
    out << "| " << s.count << " | " << ms(double(s.median)) << " | " << ms(double(s.p99)) << " | "
        << ms(s.mean) << " | " << ms(sorted.empty() ? 0 : double(sorted.front())) << " | "
        << ms(sorted.empty() ? 0 : double(sorted.back())) << " |\n\n";
    // Where the gaps fall, in 2 ms steps.
    out << "| gap ms | share |\n|---|---|\n";
    std::map<int, int> buckets;
    for (const std::int64_t g : gaps) {
        ++buckets[int(g / 2000000) * 2];
    }
    for (const auto& [from, count] : buckets) {
        out << "| " << from << "-" << from + 2 << " | "
            << QString::number(100.0 * count / double(gaps.size()), 'f', 1) << "% |\n";
    }
    out << "\n";
    return gaps.empty() ? 1 : 0;
}
