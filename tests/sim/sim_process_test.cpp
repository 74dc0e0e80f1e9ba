// The simulator program end to end: started as a process, talked to through its pseudo-terminal as a
// serial client would, and through its command lines on standard input.

#include <varnok/version.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Looks first for an idec-sim executable in the directory named by VARNOK_TEST_BIN. When the
// variable is unset or the file is not there, it falls back to the path fixed at build time by
// IDEC_SIM_PATH.
QString Sim_Path() {
    const QByteArray dir = qgetenv("VARNOK_TEST_BIN");
    if (!dir.isEmpty() &&
        QFileInfo::exists(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("idec-sim")))) {
        return QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("idec-sim"));
    }
    return QStringLiteral(IDEC_SIM_PATH);
}

// XORs every byte and writes the result as two upper-case hex digits, padded so that a sum of 0x5
// gives "05". For the bytes ACK, '0', '0', '0' the sum is 0x06 ^ 0x30 = 0x36, so Good("00", "") is
// ACK "000" "36" CR.
QByteArray Bcc(const QByteArray& text) {
    int sum = 0;
    for (char c : text) {
        sum ^= static_cast<unsigned char>(c);
    }
    return QByteArray::number(sum, 16).toUpper().rightJustified(2, '0');
}

// The block check covers the ENQ as well as the body.
QByteArray Frame(const QByteArray& body) {
    const QByteArray head = QByteArray(1, '\x05') + body;
    return head + Bcc(head) + '\r';
}

// Builds the reply the simulator should give: ACK, the two-digit device, a '0' in the place where
// Error puts '2', the data, then the block check over all of that and CR.
QByteArray Good(const QByteArray& device, const QByteArray& data) {
    const QByteArray head = QByteArray(1, '\x06') + device + '0' + data;
    return head + Bcc(head) + '\r';
}

// Always for device "00". The code follows the '2' and is covered by the block check.
QByteArray Error(const QByteArray& code) {
    const QByteArray head = QByteArray("\x06"
                                       "002") +
                            code;
    return head + Bcc(head) + '\r';
}

// A serial client on the simulator's pseudo-terminal.
class Client {
public:
    // Opens non-blocking and without becoming the controlling terminal, so reads and writes never
    // stall the test. Raw mode keeps CR and control bytes as sent. When open fails, fd_ stays
    // negative and isOpen reports it, which each test asserts.
    explicit Client(const QString& path) {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) {
            termios raw{};
            ::tcgetattr(fd_, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted so that only one Client ever closes a given descriptor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Loops over partial writes. On EAGAIN, EINTR or a zero-byte write it waits up to 100 ms for
    // the descriptor to become writable and tries again. Any other error records a test failure
    // and gives up the rest of the bytes.
    void send(const QByteArray& bytes) {
        int done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.constData() + done, std::size_t(bytes.size() - done));
            if (n > 0) {
                done += int(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "write failed: " << errno;
                return;
            } else {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    // Bytes until they end with CR, or whatever came when `timeoutMs` ran out. `reads` counts the reads
    // that brought bytes.
    QByteArray receive(int timeoutMs = 5000, int* reads = nullptr) {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        // The loop ends only when the collected bytes end in CR. If one read brings a reply and
        // the start of the next, it keeps reading until the later reply is complete too.
        while (!got.endsWith('\r')) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            // A poll that times out or fails just goes round again, where the deadline check ends
            // the loop. A read of zero or fewer bytes is likewise ignored.
            if (::poll(&p, 1, int(left)) <= 0) {
                continue;
            }
            char buffer[1024];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, int(n));
                if (reads) {
                    ++*reads;
                }
            }
        }
        return got;
    }

    QByteArray exchange(const QByteArray& frame) {
        send(frame);
        return receive();
    }

private:
    int fd_ = -1;
};

class SimProcessTest : public ::testing::Test {
protected:
    // Kills a simulator the test left running and waits for it, so no process outlives its test.
    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Starts the simulator; the pseudo-terminal's path comes from its first line.
    void start(const QStringList& args = {}) {
        process_.start(Sim_Path(), args);
        ASSERT_TRUE(process_.waitForStarted(5000)) << Sim_Path().toStdString();
        const QByteArray line = readLine();
        const QByteArray prefix = "idec-sim: listening on ";
        // The first line on standard output must announce the pseudo-terminal. Standard error is
        // added to the failure message to show why the start went wrong.
        ASSERT_TRUE(line.startsWith(prefix))
            << line.toStdString() << process_.readAllStandardError().toStdString();
        pty_ = QString::fromLocal8Bit(line.mid(prefix.size()));
        ASSERT_TRUE(pty_.startsWith(QLatin1String("/dev/"))) << pty_.toStdString();
    }

    // Waits in 50 ms steps until a whole line is on standard output or the timeout passes. On
    // timeout it returns whatever partial or empty line there is, trimmed of its newline, so the
    // caller's comparison fails rather than hangs.
    QByteArray readLine(int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && clock.elapsed() < timeoutMs) {
            process_.waitForReadyRead(50);
        }
        return process_.readLine().trimmed();
    }

    // Relies on each command line getting exactly one answer line. A command that printed two
    // lines would leave the second to be read as the answer to the next command.
    QByteArray command(const QByteArray& line) {
        process_.write(line + '\n');
        process_.waitForBytesWritten(1000);
        return readLine();
    }

    // Waits until the simulator has handled `frames` frames in all.
    void waitForFrames(int frames) {
        // The trailing space keeps "frames=1" from matching "frames=10" or "frames=12".
        const QByteArray wanted = "frames=" + QByteArray::number(frames) + ' ';
        QElapsedTimer clock;
        clock.start();
        while (!command("stats").contains(wanted)) {
            ASSERT_LT(clock.elapsed(), 5000) << "the simulator never handled frame " << frames;
            QThread::msleep(5);
        }
    }

    QProcess process_;
    QString pty_;
};

TEST_F(SimProcessTest, ReadsStoredWordsWithCorrectBlockCheck) {
    start();
    // Ten values go to D10 through D19. The frame asks from address 0010 for 0x14 = 20 bytes,
    // which is ten words of four hex characters each, so 4660 comes back as 1234.
    ASSERT_EQ(command("set D 10 0 1 4660 65535 32768 9 10 11 12 13"), "ok");
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // The control's continuous read, exactly as it goes on the line.
    const QByteArray reply = client.exchange(QByteArray("\x05"
                                                        "000RD00101427\r"));
    EXPECT_EQ(reply, Good("00", "00000001"
                                "1234"
                                "FFFF"
                                "8000"
                                "0009"
                                "000A"
                                "000B"
                                "000C"
                                "000D"));
    // Checks the block check on its own, so a wrong check shows up separately from wrong data.
    EXPECT_EQ(reply.right(3), Bcc(reply.left(reply.size() - 3)) + '\r');
}

TEST_F(SimProcessTest, WriteThenReadBack) {
    // An empty --read-only leaves no type read-only. That lets X be written here, although the
    // simulator refuses writes to X when started without this option.
    start({QStringLiteral("--read-only=")});
    struct Case {
        QByteArray type;
        QByteArray data;   // as written and read back
        QByteArray stored; // the word the simulator holds
    };
    // Each write frame gives the type, the four-digit address 0015, the byte count 02 and one word
    // of data. W's data is taken as decimal digits (0123 is stored as 123), while D, T, C and L
    // are hex (03E8 is 1000).
    const Case cases[] = {
        {"D", "03E8", "1000"},  {"W", "0123", "123"},   {"X", "3412", "4660"}, // X: low byte first
        {"T", "FFFF", "65535"}, {"C", "8000", "32768"}, {"L", "00FF", "255"},
    };
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        EXPECT_EQ(client.exchange(Frame("000W" + c.type + "001502" + c.data)), Good("00", ""));
        EXPECT_EQ(command("get " + c.type + " 15"), "ok " + c.stored);
        EXPECT_EQ(client.exchange(Frame("000R" + c.type + "001502")), Good("00", c.data));
    }
    // Several words in one write come back in order.
    EXPECT_EQ(client.exchange(Frame("000WD000006"
                                    "000100020003")),
              Good("00", ""));
    // Address 0000 with byte count 06 carries three words, which land in D0, D1 and D2.
    EXPECT_EQ(command("get D 0 3"), "ok 1 2 3");
}

TEST_F(SimProcessTest, BitSetAndResetReadBack) {
    start();
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // Bit frames carry a single digit instead of a byte count. The check 2F is the XOR of ENQ and
    // the body "000Wy00051". Changing the last digit from '1' (0x31) to '0' (0x30) turns the check
    // into 2E for the reset below.
    EXPECT_EQ(client.exchange(QByteArray("\x05"
                                         "000Wy000512F\r")),
              Good("00", "")); // the test window's SET Q5
    EXPECT_EQ(client.exchange(Frame("000Ry0005")), Good("00", "1"));
    EXPECT_EQ(command("get y 5"), "ok 1");
    // y addresses single bits and Y the words that hold them, so setting bit 5 makes word 0 equal
    // 32.
    EXPECT_EQ(command("get Y 0"), "ok 32"); // bit 5 of word 0
    EXPECT_EQ(client.exchange(QByteArray("\x05"
                                         "000Wy000502E\r")),
              Good("00", "")); // RST Q5
    EXPECT_EQ(client.exchange(Frame("000Ry0005")), Good("00", "0"));
    EXPECT_EQ(command("get Y 0"), "ok 0");
}

TEST_F(SimProcessTest, ExtendedFormReachesDataRegistersAbove9999) {
    start();
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // Type A takes a four-digit hex address into the data registers: 2710 is D10000 and, further
    // down, C34F is D49999.
    EXPECT_EQ(client.exchange(QByteArray("\x05"
                                         "000WA27100203E85B\r")),
              Good("00", ""));
    EXPECT_EQ(command("get D 10000"), "ok 1000");
    EXPECT_EQ(client.exchange(QByteArray("\x05"
                                         "000RA27100220\r")),
              Good("00", "03E8"));
    // The set command also accepts 0x values.
    ASSERT_EQ(command("set D 49999 0xBEEF"), "ok");
    EXPECT_EQ(client.exchange(Frame("000RAC34F02")), Good("00", "BEEF"));
}

TEST_F(SimProcessTest, RefusalsAreErrorReplies) {
    start();
    QByteArray badBcc = Frame("000RD001014");
    // Flips the first check digit between '0' and '1', so the check is wrong whatever it was
    // before.
    badBcc[badBcc.size() - 3] = badBcc[badBcc.size() - 3] == '0' ? '1' : '0';
    // The codes as this simulator gives them: 06 for a bad block check, 07 for an unknown type or
    // an address out of range, and 08 for a write to a read-only type. "W999904" asks for two
    // words, so the second one falls past W9999.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {badBcc, "06"},
        {Frame("000RZ001014"), "07"}, // unknown data type
        {Frame("000RAC35002"), "07"}, // D50000 does not exist
        {Frame("000RW999904"), "07"}, // W9999 and W10000
        {Frame("000WX001502"
               "3412"),
         "08"}, // inputs are read-only
        {Frame("000Wx00051"), "08"},
    };
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    for (const auto& [frame, code] : cases) {
        EXPECT_EQ(client.exchange(frame), Error(code)) << frame.toStdString();
    }
    // The refused write to X15 left it at zero.
    EXPECT_EQ(command("get X 15"), "ok 0");
}

TEST_F(SimProcessTest, SilentForDevicesItDoesNotSimulate) {
    // Only devices 0 and 1 are simulated. Each has its own memory, reached through a prefix such
    // as "1:".
    start({QStringLiteral("--devices"), QStringLiteral("0,1")});
    ASSERT_EQ(command("set 1:D 0 7"), "ok");
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // Device 2's frame gets nothing: the next bytes on the line are device 1's reply.
    client.send(Frame("020RD000002"));
    // Because device 2 got no reply, the first bytes this receive sees are device 1's reply. Any
    // reply to device 2 would show up here instead.
    EXPECT_EQ(client.exchange(Frame("010RD000002")), Good("01", "0007"));
    EXPECT_EQ(client.exchange(Frame("000RD000002")), Good("00", "0000"));
    EXPECT_TRUE(command("stats").contains(" silent=1 "));
}

TEST_F(SimProcessTest, GarbageAndOverlongFramesAreSurvived) {
    start();
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    QByteArray garbage;
    // Multiplying by 37 and adding 11 modulo 256 walks through every byte value, so the garbage
    // holds CRs and high bytes. Replacing ENQ with 'z' keeps any frame from starting inside it.
    for (int i = 0; i < 4096; ++i) {
        const char c = char((i * 37 + 11) & 0xFF);
        garbage += c == '\x05' ? 'z' : c; // CRs, ACKs and high bytes, but no ENQ
    }
    client.send(garbage);
    client.send(QByteArray(1, '\x05') + QByteArray(20000, '1') + '\r'); // far over any frame
    client.send(QByteArray("\x05"
                           "000RD00")); // an unfinished frame, cut off by the next ENQ
    // A correct reply here shows that the simulator picked up the ENQ of this frame after the
    // overlong and the unfinished ones.
    EXPECT_EQ(client.exchange(Frame("000RD000002")), Good("00", "0000"));
    EXPECT_EQ(process_.state(), QProcess::Running);
    EXPECT_EQ(command("get D 0"), "ok 0");
}

TEST_F(SimProcessTest, ClientsMayComeAndGo) {
    start();
    // Each round opens and closes the pseudo-terminal anew. The simulator keeps serving and keeps
    // its memory, so D1 ends at the last round's value; round 2, for example, writes "0002".
    for (int round = 1; round <= 3; ++round) {
        Client client(pty_);
        ASSERT_TRUE(client.isOpen());
        const QByteArray value = QByteArray::number(round).rightJustified(4, '0');
        EXPECT_EQ(client.exchange(Frame("000WD000102" + value)), Good("00", ""));
        EXPECT_EQ(client.exchange(Frame("000RD000102")), Good("00", value));
    }
    EXPECT_EQ(command("get D 1"), "ok 3");
}

TEST_F(SimProcessTest, CounterMovesMemory) {
    start({QStringLiteral("--counter"), QStringLiteral("D10-D11"), QStringLiteral("--tick"),
           QStringLiteral("10")});
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // Reads D10 through D12 (byte count 06). The reply is 7 framing characters plus 12 data
    // characters, with D10 at offset 4 and D12 at offset 12.
    const QByteArray first = client.exchange(Frame("000RD001006"));
    ASSERT_EQ(first.size(), 7 + 12);
    QElapsedTimer clock;
    clock.start();
    QByteArray later = first;
    // With the tick at 10 ms, it reads again every 20 ms until D10 changes or five seconds pass.
    while (later.mid(4, 4) == first.mid(4, 4) && clock.elapsed() < 5000) {
        QThread::msleep(20);
        later = client.exchange(Frame("000RD001006"));
    }
    EXPECT_GT(later.mid(4, 4).toInt(nullptr, 16), first.mid(4, 4).toInt(nullptr, 16));
    EXPECT_EQ(later.mid(12, 4), "0000"); // D12 is not counted
    ASSERT_EQ(command("counter off"), "ok");
    // After "counter off", two reads 50 ms apart must agree, showing that the counter has stopped.
    const QByteArray stopped = command("get D 10");
    QThread::msleep(50);
    EXPECT_EQ(command("get D 10"), stopped);
}

TEST_F(SimProcessTest, DroppedReplyButWriteDone) {
    start({QStringLiteral("--drop"), QStringLiteral("1.0")});
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    client.send(Frame("000WD002002"
                      "0042"));
    // With a drop rate of 1.0 no reply comes, so the test waits on the frame count instead. The
    // write was still carried out: D20 holds 0x42 = 66.
    waitForFrames(1);
    EXPECT_EQ(command("get D 20"), "ok 66");
    ASSERT_EQ(command("fault drop 0"), "ok");
    // Nothing came for the dropped one: the next bytes are the next reply.
    EXPECT_EQ(client.exchange(Frame("000RD002002")), Good("00", "0042"));
    EXPECT_TRUE(command("stats").contains(" dropped=1 "));
}

TEST_F(SimProcessTest, CorruptBlockCheck) {
    start({QStringLiteral("--corrupt-bcc"), QStringLiteral("1")});
    ASSERT_EQ(command("set D 3 4660"), "ok");
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    const QByteArray reply = client.exchange(Frame("000RD000302"));
    const QByteArray right = Good("00", "1234");
    // The corrupted reply keeps its length, its body and its closing CR; only the two check
    // characters differ.
    ASSERT_EQ(reply.size(), right.size());
    EXPECT_EQ(reply.left(reply.size() - 3), right.left(right.size() - 3));
    EXPECT_NE(reply.right(3), right.right(3));
    EXPECT_TRUE(reply.endsWith('\r'));
}

TEST_F(SimProcessTest, SplitReplyArrivesInPiecesYetWhole) {
    start(
        {QStringLiteral("--split"), QStringLiteral("1"), QStringLiteral("--split-ms"), QStringLiteral("60")});
    ASSERT_EQ(command("set D 0 1 2 3 4 5 6 7 8 9 10"), "ok");
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    // Reads from D0, 0x14 = 20 bytes, which is ten words.
    client.send(QByteArray("\x05"
                           "000RD00001426\r"));
    int reads = 0;
    EXPECT_EQ(client.receive(5000, &reads), Good("00", "000100020003000400050006000700080009000A"));
    // At least two reads show that the reply arrived in pieces, while the joined bytes equal one
    // whole reply.
    EXPECT_GE(reads, 2);
}

TEST_F(SimProcessTest, InjectedErrorRefusesTheRequest) {
    start({QStringLiteral("--error"), QStringLiteral("1"), QStringLiteral("--error-code"),
           QStringLiteral("07")});
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    EXPECT_EQ(client.exchange(Frame("000WD001502"
                                    "03E8")),
              Error("07"));
    EXPECT_EQ(command("get D 15"), "ok 0"); // not carried out
    // The injected code can be changed while the simulator runs, and "fault off" ends the
    // injection.
    ASSERT_EQ(command("fault error-code 99"), "ok");
    EXPECT_EQ(client.exchange(Frame("000RD001502")), Error("99"));
    ASSERT_EQ(command("fault off"), "ok");
    EXPECT_EQ(client.exchange(Frame("000RD001502")), Good("00", "0000"));
}

TEST_F(SimProcessTest, NoiseBeforeTheReply) {
    start({QStringLiteral("--noise"), QStringLiteral("1"), QStringLiteral("--seed"), QStringLiteral("5")});
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    const QByteArray right = Good("00", "0000");
    for (int i = 0; i < 5; ++i) {
        const QByteArray reply = client.exchange(Frame("000RD000002"));
        ASSERT_TRUE(reply.endsWith(right)) << reply.toHex().toStdString();
        // Everything before the expected reply counts as noise. It must be one to eight bytes and
        // never contain a CR, since a CR could end receive before the reply arrived.
        const QByteArray noise = reply.left(reply.size() - right.size());
        EXPECT_GE(noise.size(), 1);
        EXPECT_LE(noise.size(), 8);
        EXPECT_FALSE(noise.contains('\r'));
    }
}

TEST_F(SimProcessTest, DelayedReplyComesNotBeforeItsDelay) {
    start({QStringLiteral("--delay"), QStringLiteral("1"), QStringLiteral("--delay-ms"),
           QStringLiteral("150")});
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(client.exchange(Frame("000RD000002")), Good("00", "0000"));
    // The elapsed time includes sending the frame, and it must still reach the 150 ms delay.
    EXPECT_GE(clock.elapsed(), 150);
}

// A frozen controller hears frames and answers none, then, when it thaws, answers every one of them in the
// order they came, with the memory as it stands then.
TEST_F(SimProcessTest, AFrozenControllerAnswersEverythingQueuedWhenItThaws) {
    start();
    Client client(pty_);
    ASSERT_TRUE(client.isOpen());
    ASSERT_EQ(command("set D 10 11"), QByteArray("ok"));
    ASSERT_EQ(command("set D 100 22"), QByteArray("ok"));
    // freeze needs a value from 0 to 600000 ms. A missing or negative value is refused with the
    // usage line.
    EXPECT_EQ(command("freeze"), QByteArray("error usage: freeze MS (0 to 600000)"));
    EXPECT_EQ(command("freeze -1"), QByteArray("error usage: freeze MS (0 to 600000)"));
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(command("freeze 400"), QByteArray("ok"));
    client.send(Frame("000RD001002"));
    // Waits only 100 ms, well inside the 400 ms freeze.
    EXPECT_EQ(client.receive(100), QByteArray()); // nothing while frozen
    client.send(Frame("000RD010002"));
    client.send(Frame("000WD001002"
                      "0033"));
    client.send(Frame("000RD001002"));
    // "held=4" shows that all four frames were heard while frozen.
    while (!command("stats").contains("held=4")) {
        ASSERT_LT(clock.elapsed(), 5000) << command("stats").toStdString();
        QThread::msleep(5);
    }
    EXPECT_TRUE(command("stats").contains("frames=0 ")); // heard, not handled
    // Then all four replies, in order: the first read already sees the memory as the thaw found it.
    const QByteArray expected = Good("00", "000B") + Good("00", "0016") + Good("00", "") + Good("00", "0033");
    // Replies are gathered over several receive calls, since one call can stop at the first chunk
    // that ends in CR. The first read gives 000B (11) and the second 0016 (22). The write answers
    // with no data, and the last read sees the 0033 written by the third frame.
    QByteArray replies;
    while (replies.size() < expected.size() && clock.elapsed() < 10000) {
        replies += client.receive(1000);
    }
    EXPECT_EQ(replies, expected);
    // The replies can only come once the 400 ms freeze is over.
    EXPECT_GE(clock.elapsed(), 400);
    // Makes sure all four frames are handled before checking that a new frame is answered at once.
    waitForFrames(4);
    // Thawed: answered at once again.
    EXPECT_EQ(client.exchange(Frame("000RD010002")), Good("00", "0016"));
}

TEST_F(SimProcessTest, PacedExchangeTakesAtLeastTheWireTime) {
    struct Case {
        const char* baud;
        const char* format;
        int words;
        int bitsPerChar;
    };
    // Bits per character count the start bit, data bits, parity and stop bits: 7E1 is 1+7+1+1 =
    // 10, 8E2 is 1+8+1+2 = 12 and 8N1 is 1+8+0+1 = 10.
    const Case cases[] = {{"9600", "7E1", 10, 10}, {"4800", "8E2", 2, 12}, {"19200", "8N1", 20, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        start({QStringLiteral("--baud"), QLatin1String(c.baud), QStringLiteral("--format"),
               QLatin1String(c.format)});
        Client client(pty_);
        ASSERT_TRUE(client.isOpen());
        // Asks for 2 * words bytes from D10, written as two hex digits. The frame is therefore
        // always 15 characters: ENQ, an 11-character body, 2 check characters and CR.
        const QByteArray frame =
            Frame("000RD0010" + QByteArray::number(2 * c.words, 16).toUpper().rightJustified(2, '0'));
        QElapsedTimer clock;
        clock.start();
        const QByteArray reply = client.exchange(frame);
        const qint64 elapsedUs = clock.nsecsElapsed() / 1000;
        ASSERT_EQ(reply.size(), 7 + 4 * c.words);
        // For 9600 baud 7E1 with 10 words: (15 + 47) characters × 10 bits × 1000000 / 9600 = 64583
        // µs, the least time the exchange may take.
        const qint64 wireUs = qint64(frame.size() + reply.size()) * c.bitsPerChar * 1000000 / atoi(c.baud);
        EXPECT_GE(elapsedUs, wireUs);
        // Each case needs its own simulator with its own line settings, so this one is stopped
        // before the next case starts.
        process_.kill();
        process_.waitForFinished(5000);
    }
}

TEST_F(SimProcessTest, LinkFollowsTheSimulatorAndGoesWithIt) {
    for (const char* how : {"quit", "SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(how);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("plc"));
        start({QStringLiteral("--link"), link});
        // The link must point at the pseudo-terminal the simulator announced.
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), pty_);
        {
            // The client is closed in its own scope before the simulator is stopped.
            Client client(link);
            ASSERT_TRUE(client.isOpen());
            EXPECT_EQ(client.exchange(Frame("000RD000002")), Good("00", "0000"));
        }
        if (QByteArray(how) == "quit") {
            EXPECT_EQ(command("quit"), "ok");
        } else {
            ::kill(pid_t(process_.processId()), QByteArray(how) == "SIGTERM" ? SIGTERM : SIGINT);
        }
        // Whichever way it is told to stop, the simulator must exit normally with code 0 and
        // remove its link.
        ASSERT_TRUE(process_.waitForFinished(5000));
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process_.exitCode(), 0);
        EXPECT_FALSE(QFileInfo(link).isSymLink());
    }
}

TEST_F(SimProcessTest, CommandLinesAnswerOneLineEach) {
    // Device 3's memory is reached with the "3:" prefix and is separate from device 0's, so W9999
    // still reads 0 on device 0.
    start({QStringLiteral("--devices"), QStringLiteral("0,3")});
    // Bit y20 is bit 4 of word Y1 at 16 bits a word, hence 16. A100 reads the same register as
    // D100. Values may be decimal or 0x hex, up to 65535.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"set D 100 1 0x10 65535", "ok"},
        {"get D 100 3", "ok 1 16 65535"},
        {"set 3:W 9999 9999", "ok"},
        {"get 3:W 9999", "ok 9999"},
        {"get W 9999", "ok 0"},
        {"set y 20 1", "ok"},
        {"get Y 1", "ok 16"},
        {"get A 100", "ok 1"},
        {"set D 100 65536", "error"},
        {"set y 1 2", "error"},
        {"set D 49999 1 2", "error"},
        {"get W 10000", "error"},
        {"get 4:D 0", "error"},
        {"get Z 0", "error"},
        {"get D", "error"},
        {"fault drop 1.5", "error"},
        {"fault jam 0.5", "error"},
        {"fault error-code 123", "error"},
        {"counter Z1", "error"},
        {"frobnicate", "error"},
    };
    // Refusals are checked only for the "error " prefix, so their wording can change without
    // failing the test.
    for (const auto& [line, answer] : cases) {
        const QByteArray got = command(line);
        if (answer == "error") {
            EXPECT_TRUE(got.startsWith("error ")) << line.toStdString() << " -> " << got.toStdString();
        } else {
            EXPECT_EQ(got, answer) << line.toStdString();
        }
    }
    EXPECT_EQ(command("get D 49999"), "ok 0"); // the refused set stored nothing
}

// Each bad option must end the simulator with exit code 2, print nothing on standard output and
// give a reason on standard error. The cases include a drop rate of 2, device 300, a three-digit
// error code, a tick of 0 and a stray argument.
TEST(SimOptionsTest, BadOptionsAreRefused) {
    const QStringList cases[] = {
        {QStringLiteral("--drop"), QStringLiteral("2")},
        {QStringLiteral("--format"), QStringLiteral("9X9")},
        {QStringLiteral("--devices"), QStringLiteral("300")},
        {QStringLiteral("--counter"), QStringLiteral("Z1")},
        {QStringLiteral("--error-code"), QStringLiteral("123")},
        {QStringLiteral("--read-only"), QStringLiteral("Q")},
        {QStringLiteral("--tick"), QStringLiteral("0")},
        {QStringLiteral("stray")},
    };
    for (const QStringList& args : cases) {
        QProcess process;
        process.start(Sim_Path(), args);
        ASSERT_TRUE(process.waitForFinished(5000)) << args.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
        EXPECT_FALSE(process.readAllStandardError().isEmpty());
    }
}

TEST(SimOptionsTest, VersionIsTheProjectVersion) {
    QProcess process;
    process.start(Sim_Path(), {QStringLiteral("--version")});
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitCode(), 0);
    // The output must be exactly the program name, the version from varnok/version.h and a
    // newline.
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("idec-sim " VARNOK_VERSION_STRING "\n"));
}

} // namespace
