// The line on Unix. The line opens the device's descriptor itself, locks it against other programs, sets it
// up with termios, reads it with a reader of its own (which can hold a notification back until a reply is
// due) and writes it without ever waiting: what the device cannot take at once is kept and handed over when
// the descriptor has room again.

#include "core/varnok_error.h"
#include "serial/serial_device.h"
#include "serial/termios_format.h"
#include "serial/unix_line_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace varnok {

#ifdef Q_OS_LINUX
// Sets a baud rate that has no Bnnn constant (custom_baud_linux.cpp); returns 0 or the system's error number.
int setCustomBaud(int fd, int baud);
#endif

namespace {

// Output kept for a device that takes nothing: past this much, a further write is refused.
constexpr qsizetype kOutputLimit = 64 * 1024;

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The lock file of the UUCP convention that other serial programs (QSerialPort's among them) honour:
// LCK..<device name below /dev, slashes as underscores> in the first lock folder that can hold it.
QString lockFilePath(const QString& device) {
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : QFileInfo(device).fileName();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString fileName = QStringLiteral("/LCK..") + name;
    const QStringList folders = {QStringLiteral("/var/lock"),
                                 QStringLiteral("/etc/locks"),
                                 QStringLiteral("/var/spool/locks"),
                                 QStringLiteral("/var/spool/uucp"),
                                 QStringLiteral("/tmp"),
                                 QStringLiteral("/var/tmp"),
                                 QStringLiteral("/var/lock/lockdev"),
                                 QStringLiteral("/run/lock"),
                                 QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    for (const QString& folder : folders) {
        const QFileInfo info(folder);
        if (info.isDir() && info.isReadable() && (QFile::exists(folder + fileName) || info.isWritable())) {
            return folder + fileName;
        }
    }
    return QString();
}

class UnixSerialLine final : public LineBackend {
public:
    ~UnixSerialLine() override { close(); }

    void open(const QString& device, const LineSettings& settings) override {
        close();
        const QFileInfo info(device);
        if (!info.exists()) {
            throwCommError(commerr::DeviceNotFound, device);
        }
        // The resolved path, so that every name of one device (a symlink, say) meets the same locks.
        const QString canonical = info.canonicalFilePath();
        const QString path = canonical.isEmpty() ? device : canonical;
        pty_ = isPseudoTerminal(path);
        device_ = device;

        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            const int error = errno;
            throwCommError(openErrorNumber(QSerialPort::OpenError, error),
                           QStringLiteral("%1 (%2)").arg(device, systemReason(error)));
        }
        try {
            if (!::isatty(fd_)) {
                throwCommError(commerr::OpenFailed, QStringLiteral("%1 (not a terminal)").arg(device));
            }
            lock(device, path);
            applyLine(settings);
            if (const int refused = applyRs485(fd_, settings.rs485, &rs485_)) {
                throwCommError(commerr::Rs485Refused,
                               QStringLiteral("%1 (%2)").arg(device, systemReason(refused)));
            }
        } catch (...) {
            release();
            throw;
        }
        current_ = settings;
        reader_ = std::make_unique<UnixLineReader>(fd_, current_.characterNs());
        connect(reader_.get(), &UnixLineReader::readyRead, this, &LineBackend::readyRead);
        connect(reader_.get(), &UnixLineReader::failed, this, &UnixSerialLine::fail);
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        writable_->setEnabled(false);
        connect(writable_.get(), &QSocketNotifier::activated, this, &UnixSerialLine::onWritable);
    }

    void close() override {
        failing_ = false;
        reader_.reset();
        writable_.reset();
        output_.clear();
        release();
    }

    bool isOpen() const override { return fd_ >= 0; }

    Rs485Options rs485InEffect() const override { return isOpen() ? rs485_ : Rs485Options{}; }

    void applySettings(const LineSettings& settings) override {
        if (!isOpen()) {
            return;
        }
        try {
            applyLine(settings);
        } catch (const VarnokError&) {
            try {
                applyLine(current_);
            } catch (const VarnokError&) {
                // The previous settings were accepted before; nothing more to do if they are not now.
            }
            throw;
        }
        current_ = settings;
        reader_->setCharacterTime(current_.characterNs());
    }

    void write(const QByteArray& bytes) override {
        if (!isOpen()) {
            throwCommError(commerr::PortNotOpen);
        }
        if (output_.size() >= kOutputLimit) {
            throwCommError(commerr::WriteFailed, QStringLiteral("%1 (no room to send)").arg(device_));
        }
        reader_->frameSent(static_cast<int>(bytes.size()));
        if (!output_.isEmpty()) {
            output_ += bytes; // behind what is still kept, in order
            return;
        }
        const int error = send(bytes.constData(), bytes.size());
        if (error != 0) {
            throwCommError(commerr::WriteFailed, QStringLiteral("%1 (%2)").arg(device_, systemReason(error)));
        }
    }

    QByteArray readAll() override { return reader_ ? reader_->takeAll() : QByteArray(); }

    void discardInput() override {
        if (isOpen()) {
            ::tcflush(fd_, TCIFLUSH);
            reader_->discard();
        }
    }

    void awaitBytes(int count) override {
        if (reader_) {
            reader_->awaitBytes(count);
        }
    }

private:
    // Hands over what the descriptor takes now and keeps the rest for when it has room. Returns 0, or the
    // system's error number when the device refuses the characters.
    int send(const char* data, qsizetype size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, static_cast<size_t>(size));
            if (written > 0) {
                data += written;
                size -= written;
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                output_.append(data, size);
                writable_->setEnabled(true);
                return 0;
            }
            return written < 0 ? errno : EIO;
        }
        return 0;
    }

    void onWritable() {
        writable_->setEnabled(false);
        QByteArray kept;
        kept.swap(output_);
        if (send(kept.constData(), kept.size()) != 0) {
            fail(); // the device refused the characters: gone, or failed
        }
    }

    // The device and the other programs' ways of holding it: an advisory lock on the device itself, the
    // convention's lock file, and the terminal's exclusive mode.
    void lock(const QString& device, const QString& path) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            throwCommError(commerr::DeviceInUse, device);
        }
        const QString lockPath = lockFilePath(path);
        if (!lockPath.isEmpty()) {
            lockFile_ = std::make_unique<QLockFile>(lockPath);
            if (!lockFile_->tryLock(0)) {
                const bool held = lockFile_->error() == QLockFile::LockFailedError;
                lockFile_.reset();
                if (held) {
                    throwCommError(commerr::DeviceInUse, QStringLiteral("%1 (%2)").arg(device, lockPath));
                }
            }
        }
        ::ioctl(fd_, TIOCEXCL);
    }

    void release() {
        if (fd_ >= 0) {
            ::ioctl(fd_, TIOCNXCL);
            ::close(fd_); // lets go of the advisory lock too
            fd_ = -1;
        }
        lockFile_.reset(); // unlocks
    }

    void applyLine(const LineSettings& s) {
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) {
            refused(QStringLiteral("line settings"), errno);
        }
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~tcflag_t(CRTSCTS);
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        const speed_t speed = termiosSpeed(s.baud);
        if (speed != B0) {
            ::cfsetispeed(&t, speed);
            ::cfsetospeed(&t, speed);
        }
        // A pseudo-terminal carries bytes, not a character format: data bits, parity and stop bits do not
        // apply (the kernel refuses some of them there).
        if (!pty_) {
            if (s.stopBits == 1.5) {
                refused(QStringLiteral("1.5 stop bits"), EINVAL); // termios knows one or two
            }
            if (!setTermiosFormat(t, s.dataBits, s.parity, s.stopBits == 2)) {
                refused(QStringLiteral("parity %1").arg(QLatin1Char(s.parity)), EINVAL);
            }
        }
        if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
            refused(QStringLiteral("%1 baud, %2 data bits, parity %3, %4 stop bits")
                        .arg(s.baud)
                        .arg(s.dataBits)
                        .arg(QLatin1Char(s.parity))
                        .arg(s.stopBits),
                    errno);
        }
        // The system takes what it can of a setting and says nothing about the rest: read it back.
        termios back{};
        if (!pty_ && ::tcgetattr(fd_, &back) == 0) {
            const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
            if ((back.c_cflag & format) != (t.c_cflag & format)) {
                refused(QStringLiteral("%1 data bits, parity %2, %3 stop bits")
                            .arg(s.dataBits)
                            .arg(QLatin1Char(s.parity))
                            .arg(s.stopBits),
                        EINVAL);
            }
            if (speed != B0 && ::cfgetospeed(&back) != speed) {
                refused(QStringLiteral("baud rate %1").arg(s.baud), EINVAL);
            }
        }
        if (speed == B0) {
#ifdef Q_OS_LINUX
            const int error = setCustomBaud(fd_, s.baud);
#else
            const int error = EINVAL;
#endif
            // A pseudo-terminal has no line speed; a refused baud rate there changes nothing that matters.
            if (error != 0 && !pty_) {
                refused(QStringLiteral("baud rate %1").arg(s.baud), error);
            }
        }
    }

    [[noreturn]] void refused(const QString& what, int error) {
        throwCommError(commerr::FormatRefused,
                       QStringLiteral("%1, %2 (%3)").arg(device_, what, systemReason(error)));
    }

    // The open line failed: it is closed from the event loop, not inside the notification that saw it; until
    // then a second report is ignored.
    void fail() {
        if (failing_) {
            return;
        }
        failing_ = true;
        QMetaObject::invokeMethod(this, &UnixSerialLine::endFailedLine, Qt::QueuedConnection);
    }

    void endFailedLine() {
        if (!failing_) {
            return; // closed (and maybe reopened) meanwhile
        }
        close();
        emit lineError();
    }

    int fd_ = -1;
    std::unique_ptr<QLockFile> lockFile_;
    std::unique_ptr<UnixLineReader> reader_;
    std::unique_ptr<QSocketNotifier> writable_;
    QByteArray output_;    // handed over but not yet taken by the device
    LineSettings current_; // the settings in force on the open line
    Rs485Options rs485_;   // as the driver took it
    QString device_;
    bool pty_ = false;
    bool failing_ = false;
};

} // namespace

std::unique_ptr<LineBackend> makeUnixSerialLine() {
    return std::make_unique<UnixSerialLine>();
}

} // namespace varnok
