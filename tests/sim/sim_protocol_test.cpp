// The simulator's controller side without I/O: answers to frames, memory model, frame assembly, fault and
// pacing plans.

#include "sim/sim_app.h"
#include "sim/sim_faults.h"
#include "sim/sim_protocol.h"

#include <gtest/gtest.h>

using namespace idecsim;

namespace {

// Independent block check: exclusive-or of all bytes, two upper-case hexadecimal digits.
QByteArray Bcc(const QByteArray& text) {
    // The XOR of bytes stays below 256, so `number` gives one or two digits. A single digit is
    // padded: a sum of 0x0A gives "a", then "A", then "0A".
    int sum = 0;
    for (char c : text) {
        sum ^= static_cast<unsigned char>(c);
    }
    return QByteArray::number(sum, 16).toUpper().rightJustified(2, '0');
}

// ENQ + body + block check + CR.
QByteArray Frame(const QByteArray& body) {
    // The block check covers the ENQ as well as the body, but not the closing CR.
    const QByteArray head = QByteArray(1, '\x05') + body;
    return head + Bcc(head) + '\r';
}

// Builds the expected good reply: ACK, the two device characters, the status character '0', any
// data, then the block check over everything from ACK through the data, then CR.
QByteArray Good(const QByteArray& device, const QByteArray& data) {
    const QByteArray head = QByteArray(1, '\x06') + device + '0' + data;
    return head + Bcc(head) + '\r';
}

// Builds the expected refusal: like a good reply, but with status character '2' and the
// two-character error code in place of data.
QByteArray Error(const QByteArray& device, const QByteArray& code) {
    const QByteArray head = QByteArray(1, '\x06') + device + '2' + code;
    return head + Bcc(head) + '\r';
}

// One refusal case. The name labels the failure through SCOPED_TRACE, the frame is sent as is, and
// the code is the expected two characters.
struct ErrorCase {
    const char* name;
    QByteArray frame;
    const char* code;
};

class SimControllerTest : public ::testing::Test {
protected:
    // The braced list gives the simulated devices. The device test shows 1F (31) answering, 01
    // staying silent and each device keeping its own memory.
    Controller sim{{0, 31}};
};

TEST_F(SimControllerTest, DocumentedFramesGetTheirReplies) {
    // D10 and D11 are set directly so the read below has known words at its start.
    ASSERT_TRUE(sim.set(0, 'D', 10, 0x1234));
    ASSERT_TRUE(sim.set(0, 'D', 11, 0xFFFF));
    // The frames as the control builds them, with the block check codes it computes.
    EXPECT_EQ(sim.handleFrame(QByteArray("\x05"
                                         "000RD00101427\r"))
                  .reply,
              Good("00", "1234FFFF" + QByteArray(32, '0')));
    // The write frame carries operand 0015, byte count 02 (one word) and data 03E8. That data is
    // why D15 must hold 1000 afterwards.
    const Answer write = sim.handleFrame(QByteArray("\x05"
                                                    "000WD00150203E85E\r"));
    EXPECT_TRUE(write.executed);
    EXPECT_EQ(write.reply, QByteArray("\x06"
                                      "00036\r")); // the good write reply of the protocol
    std::uint16_t value = 0;
    ASSERT_TRUE(sim.get(0, 'D', 15, value));
    EXPECT_EQ(value, 1000);
    // A bit write on y carries a single value digit and no byte count. The reply is the same empty
    // good reply as for a word write.
    EXPECT_EQ(sim.handleFrame(QByteArray("\x05"
                                         "000Wy000512F\r"))
                  .reply,
              QByteArray("\x06"
                         "00036\r"));
    // The extended operand 2710 is 10000 in hexadecimal. D10000 was never set, so it reads 0000.
    EXPECT_EQ(sim.handleFrame(QByteArray("\x05"
                                         "000RA27100220\r"))
                  .reply,
              Good("00", "0000"));
}

TEST_F(SimControllerTest, WordEncodingsRoundTrip) {
    struct Case {
        char letter;
        QByteArray written; // data characters of the write
        std::uint16_t stored;
    };
    // Each letter has its own text form of a word. D, T, C, c, t and L read the four digits as
    // plain hexadecimal. W reads them as decimal. X, Y, M, O and R swap the two bytes, so "3412"
    // stores 0x1234.
    const Case cases[] = {
        {'D', "03E8", 1000},  {'W', "0123", 123},    {'X', "3412", 0x1234}, {'Y', "0100", 1},
        {'M', "FF00", 0xFF},  {'O', "00FF", 0xFF00}, {'R', "ABCD", 0xCDAB}, {'T', "FFFF", 65535},
        {'C', "8000", 32768}, {'c', "0001", 1},      {'t', "7FFF", 32767},  {'L', "00FF", 255},
    };
    // X is read-only by default (the refusal test gets code 08 for it). Clearing the read-only set
    // lets every letter in the table be written.
    sim.setReadOnly("");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        const QByteArray type(1, c.letter);
        // Byte count 02 means one word at operand 0042. Reading it back must give the same
        // characters, so each encoding round-trips.
        const Answer write = sim.handleFrame(Frame("000W" + type + "004202" + c.written));
        EXPECT_EQ(write.reply, Good("00", ""));
        std::uint16_t value = 0;
        ASSERT_TRUE(sim.get(0, c.letter, 42, value));
        EXPECT_EQ(value, c.stored);
        EXPECT_EQ(sim.handleFrame(Frame("000R" + type + "004202")).reply, Good("00", c.written));
    }
    // Lower-case hexadecimal digits are taken in writes; replies use upper case.
    EXPECT_EQ(sim.handleFrame(Frame("000WD000102abcd")).reply, Good("00", ""));
    EXPECT_EQ(sim.handleFrame(Frame("000RD000102")).reply, Good("00", "ABCD"));
    // W shows the last four decimal digits of a stored word.
    ASSERT_TRUE(sim.set(0, 'W', 7, 12345));
    EXPECT_EQ(sim.handleFrame(Frame("000RW000702")).reply, Good("00", "2345"));
}

TEST_F(SimControllerTest, SeveralWordsInOrder) {
    // Byte count 04 covers two words, so the data "0001" lands at D0 and "0002" at D1.
    EXPECT_EQ(sim.handleFrame(Frame("000WD000004"
                                    "00010002"))
                  .reply,
              Good("00", ""));
    std::uint16_t first = 0, second = 0;
    ASSERT_TRUE(sim.get(0, 'D', 0, first));
    ASSERT_TRUE(sim.get(0, 'D', 1, second));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // 100 words, the most the control asks for.
    const Answer read = sim.handleFrame(Frame("000RD0000C8"));
    // Byte count C8 is 200 bytes, or 100 words of four characters. The reply adds ACK, two device
    // characters, the status character, two block-check characters and CR: 1 + 2 + 1 + 400 + 2 +
    // 1.
    EXPECT_EQ(read.reply.size(), 7 + 400);
    EXPECT_TRUE(read.reply.startsWith(QByteArray("\x06"
                                                 "00000010002")));
}

TEST_F(SimControllerTest, BitsMapOntoWords) {
    // Writing bit y5 sets bit 5 of word Y0, which the direct read below sees as 32.
    EXPECT_EQ(sim.handleFrame(Frame("000Wy00051")).reply, Good("00", ""));
    EXPECT_EQ(sim.handleFrame(Frame("000Ry0005")).reply, Good("00", "1"));
    std::uint16_t word = 0;
    ASSERT_TRUE(sim.get(0, 'Y', 0, word));
    EXPECT_EQ(word, 1u << 5);
    // Bit 17 is bit 1 of word 1.
    EXPECT_EQ(sim.handleFrame(Frame("000Wm00171")).reply, Good("00", ""));
    ASSERT_TRUE(sim.get(0, 'M', 1, word));
    EXPECT_EQ(word, 2);
    // Bit 16 is bit 0 of the same word and stays clear, so only bit 17 was touched.
    EXPECT_EQ(sim.handleFrame(Frame("000Rm0016")).reply, Good("00", "0"));
    EXPECT_EQ(sim.handleFrame(Frame("000Wy00050")).reply, Good("00", ""));
    EXPECT_EQ(sim.handleFrame(Frame("000Ry0005")).reply, Good("00", "0"));
    // Setting a word shows in its bits.
    ASSERT_TRUE(sim.set(0, 'O', 2, 0x8000));
    EXPECT_EQ(sim.handleFrame(Frame("000Ro0047")).reply, Good("00", "1"));
}

TEST_F(SimControllerTest, ExtendedFormAddressesDataRegisters) {
    // A with operand 2710 (10000) writes 03E8, or 1000, into D10000.
    EXPECT_EQ(sim.handleFrame(Frame("000WA27100203E8")).reply, Good("00", ""));
    std::uint16_t value = 0;
    ASSERT_TRUE(sim.get(0, 'D', 10000, value));
    EXPECT_EQ(value, 1000);
    ASSERT_TRUE(sim.set(0, 'D', 49999, 0xBEEF));
    // C34F is 49999, the last word that A reaches.
    EXPECT_EQ(sim.handleFrame(Frame("000RAC34F02")).reply, Good("00", "BEEF"));
    // The normal form reaches the same memory below 10000.
    ASSERT_TRUE(sim.set(0, 'D', 9999, 7));
    // 270F is 9999. The extended form and the plain D form read the same word, so they share
    // memory.
    EXPECT_EQ(sim.handleFrame(Frame("000RA270F02")).reply, Good("00", "0007"));
    EXPECT_EQ(sim.handleFrame(Frame("000RD999902")).reply, Good("00", "0007"));
}

TEST_F(SimControllerTest, DevicesHaveTheirOwnMemoryAndOthersAreSilent) {
    ASSERT_TRUE(sim.set(31, 'D', 0, 5));
    // The reply echoes the device as upper-case hexadecimal, 1F.
    EXPECT_EQ(sim.handleFrame(Frame("1F0RD000002")).reply, Good("1F", "0005"));
    EXPECT_EQ(sim.handleFrame(Frame("000RD000002")).reply, Good("00", "0000"));
    // Lower-case device digits name the same device.
    EXPECT_EQ(sim.handleFrame(Frame("1f0RD000002")).reply, Good("1F", "0005"));
    // Each frame here gets no reply at all: device 01 and FF are not simulated, G0 is not a
    // hexadecimal device, and the last two are too short to hold a device field.
    for (const QByteArray& frame : {Frame("010RD000002"),
                                    Frame("FF0WD000002"
                                          "0001"),
                                    Frame("G00RD000002"),
                                    QByteArray("\x05"
                                               "0\r"),
                                    QByteArray("\x05\r")}) {
        const Answer answer = sim.handleFrame(frame);
        EXPECT_TRUE(answer.silent) << frame.toStdString();
        EXPECT_TRUE(answer.reply.isEmpty());
    }
    // The value starts at 1 so a successful get must overwrite it. D0 of device 0 staying 0 shows
    // the FF write did not land there.
    std::uint16_t value = 1;
    ASSERT_TRUE(sim.get(0, 'D', 0, value));
    EXPECT_EQ(value, 0);
}

TEST_F(SimControllerTest, RefusalsCarryTheirCodes) {
    QByteArray badBcc = Frame("000RD001014");
    // This changes the second block-check digit; the last byte is the CR. A '0' becomes '1' and
    // anything else becomes '0', so the code always differs from the right one.
    badBcc[badBcc.size() - 2] = badBcc[badBcc.size() - 2] == '0' ? '1' : '0';
    // The frame is read back as a good reply at the end. That shows a lower-case hexadecimal block
    // check is compared by value, not as text.
    QByteArray lowerBcc = Frame("000RD002802"); // block check 2B, sent here as "2b": the same number
    ASSERT_EQ(lowerBcc.mid(lowerBcc.size() - 3, 2), QByteArray("2B"));
    lowerBcc[lowerBcc.size() - 2] = 'b';
    // From these cases: format errors give code 06, bad data types, byte counts and ranges give
    // 07, and writes to read-only memory give 08. A frame with a readable device field always gets
    // a refusal, even when it is too short for anything else.
    const ErrorCase cases[] = {
        {"wrong block check", badBcc, "06"},
        {"block check not hexadecimal",
         QByteArray("\x05"
                    "000RD001014ZZ\r"),
         "06"},
        {"too short", Frame("000R"), "06"},
        {"fixed character not 0", Frame("001RD001014"), "06"},
        {"unknown command", Frame("000QD001014"), "06"},
        {"operand not decimal", Frame("000RD00A014"), "06"},
        {"extended operand not hexadecimal", Frame("000RA27G002"), "06"},
        {"byte count not hexadecimal", Frame("000RD0010G4"), "06"},
        {"read with data", Frame("000RD0010020000"), "06"},
        {"write shorter than its byte count", Frame("000WD0010040001"), "06"},
        {"W data not decimal",
         Frame("000WW001002"
               "00-5"),
         "06"},
        {"hex data not hexadecimal",
         Frame("000WD001002"
               "12G4"),
         "06"},
        {"bit value 2", Frame("000Wy00052"), "06"},
        {"bit read with a byte count", Frame("000Ry000502"), "06"},
        {"unknown data type", Frame("000RZ001002"), "07"},
        {"lower-case d", Frame("000Rd001002"), "07"},
        {"byte count 0", Frame("000RD001000"), "07"},
        {"odd byte count", Frame("000RD001003"), "07"},
        {"W past 9999", Frame("000RW999904"), "07"},
        {"extended past 49999", Frame("000RAC34F04"), "07"},
        {"extended operand 50000", Frame("000RAC35002"), "07"},
        {"write past the area",
         Frame("000WT999904"
               "00010002"),
         "07"},
        {"word write to inputs",
         Frame("000WX000102"
               "0100"),
         "08"},
        {"bit write to inputs", Frame("000Wx00011"), "08"},
    };
    // Every refusal is answered, executes nothing, and echoes device 00 with status character '2'.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = sim.handleFrame(c.frame);
        EXPECT_FALSE(answer.silent);
        EXPECT_FALSE(answer.executed);
        EXPECT_EQ(answer.errorCode, QByteArray(c.code));
        EXPECT_EQ(answer.reply, Error("00", c.code));
    }
    EXPECT_EQ(sim.handleFrame(lowerBcc).reply, Good("00", "0000"));
    // Inputs stay readable, and the read-only set can be changed.
    EXPECT_EQ(sim.handleFrame(Frame("000RX000102")).reply, Good("00", "0000"));
    // The read-only set is replaced, not extended. Extended-form writes are refused because A
    // reaches D memory, while X becomes writable and gives an empty error code.
    sim.setReadOnly("D");
    EXPECT_EQ(sim.handleFrame(Frame("000WA27100203E8")).errorCode, QByteArray("08"));
    EXPECT_EQ(sim.handleFrame(Frame("000WX000102"
                                    "0100"))
                  .errorCode,
              QByteArray());
}

TEST_F(SimControllerTest, DirectAccessChecksItsArguments) {
    std::uint16_t value = 0;
    // Device 5 is not in the simulated set {0, 31}.
    EXPECT_FALSE(sim.get(5, 'D', 0, value));     // not simulated
    EXPECT_FALSE(sim.get(0, 'Z', 0, value));     // no such letter
    EXPECT_FALSE(sim.get(0, 'D', 50000, value)); // past D
    EXPECT_FALSE(sim.get(0, 'W', 10000, value)); // past W
    // Bit letters accept only 0 or 1.
    EXPECT_FALSE(sim.set(0, 'y', 3, 2));         // a bit is 0 or 1
    EXPECT_TRUE(sim.get(0, 'A', 49999, value));
    // The two calls increment D10 to D11 once and D11 to D11 again. D11 therefore reaches 2, as
    // read on device 31.
    sim.increment(areaOf('D'), 10, 11);
    sim.increment(areaOf('D'), 11, 11);
    ASSERT_TRUE(sim.get(31, 'D', 11, value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(sim.set(0, 'D', 12, 0xFFFF));
    // Incrementing 0xFFFF wraps to 0 rather than saturating.
    sim.increment(areaOf('D'), 12, 12);
    ASSERT_TRUE(sim.get(0, 'D', 12, value));
    EXPECT_EQ(value, 0); // wraps
}

TEST(SimFrameAssemblerTest, FramesOutOfAStream) {
    FrameAssembler assembler;
    // Feeds bytes with a timestamp and returns the frames that the bytes completed.
    const auto feed = [&assembler](const QByteArray& bytes, std::int64_t now) {
        return assembler.feed(bytes.constData(), int(bytes.size()), now);
    };
    // Garbage before the ENQ is dropped; a frame may arrive in pieces; its start is when the ENQ came.
    auto frames = feed(QByteArray("xx\r\x06junk\x05"
                                  "000R"),
                       100);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(assembler.inFrame());
    EXPECT_EQ(assembler.discardedBytes(), 8u);
    // The frame finishes here but keeps start time 100, when its ENQ arrived. The trailing ENQ and
    // "00" open the next frame.
    frames = feed(QByteArray("D00101427\r\x05"
                             "00"),
                  200);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, QByteArray("\x05"
                                          "000RD00101427\r"));
    EXPECT_EQ(frames[0].start, 100);
    // An ENQ inside a frame starts it anew.
    frames = feed(QByteArray("0R\x05"
                             "000RD00101427\r"),
                  300);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, QByteArray("\x05"
                                          "000RD00101427\r"));
    EXPECT_EQ(frames[0].start, 300);
    EXPECT_EQ(assembler.discardedBytes(), 8u + 5u);
    // Two frames in one piece.
    frames = feed(Frame("000RD000002") + Frame("000RD000102"), 400);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, Frame("000RD000102"));
}

TEST(SimFrameAssemblerTest, OverlongFrameIsDroppedUpToTheNextEnq) {
    FrameAssembler assembler;
    // The frame is 5002 bytes, longer than the assembler accepts. All of it is counted as
    // discarded, and the assembler leaves the frame state.
    const QByteArray big = QByteArray(1, '\x05') + QByteArray(5000, '7') + '\r';
    EXPECT_TRUE(assembler.feed(big.constData(), int(big.size()), 1).empty());
    EXPECT_FALSE(assembler.inFrame());
    EXPECT_EQ(assembler.discardedBytes(), std::uint64_t(big.size()));
    const QByteArray good = Frame("000RD000002");
    const auto frames = assembler.feed(good.constData(), int(good.size()), 2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, good);
    // The longest valid frame (127 words) still fits.
    const QByteArray longest = Frame("000WD0000FE" + QByteArray(4 * 127, '0'));
    ASSERT_EQ(assembler.feed(longest.constData(), int(longest.size()), 3).size(), 1u);
    // A default-constructed controller answers device 00 and takes the longest write.
    Controller sim;
    EXPECT_EQ(sim.handleFrame(longest).reply, Good("00", ""));
}

TEST(SimFaultsTest, BitsPerCharOfFormats) {
    // Bits per character are start bit + data bits + parity bit unless N + stop bits. For example,
    // 7E1 gives 1 + 7 + 1 + 1 = 10 and 8e2 gives 12. Parity may be lower case. Nine data bits,
    // parity X, three stop bits, empty text and trailing characters all give 0.
    const std::pair<const char*, int> cases[] = {{"7E1", 10}, {"8N1", 10}, {"8e2", 12}, {"7O2", 11},
                                                 {"5N1", 7},  {"8S1", 11}, {"9N1", 0},  {"8X1", 0},
                                                 {"8N3", 0},  {"", 0},     {"7E1x", 0}};
    for (const auto& [format, bits] : cases) {
        EXPECT_EQ(bitsPerChar(QString::fromLatin1(format)), bits) << format;
    }
}

TEST(SimFaultsTest, PacingFollowsTheWire) {
    ReplyPlanner planner;
    planner.line = {9600, 10};
    // At 9600 baud with 10 bits per character, one character takes 1041666 ns after integer
    // division.
    const std::int64_t charNs = 1000000000LL * 10 / 9600;
    const QByteArray reply = Good("00", QByteArray(40, '0'));
    // The command of 15 characters began arriving at 1000; the reply's bytes follow it on the line.
    const PlannedReply plan = planner.plan(reply, {}, 1000, 15, 2000, 0);
    ASSERT_EQ(plan.due.size(), std::size_t(reply.size()));
    EXPECT_EQ(plan.bytes, reply);
    // The 15 command characters end at 1000 + 15 × charNs. The first reply byte ends one character
    // later.
    EXPECT_EQ(plan.due.front(), 1000 + 16 * charNs);
    EXPECT_EQ(plan.due.back(), 1000 + (15 + reply.size()) * charNs);
    // A reply never overtakes the previous one on the line.
    const std::int64_t busyUntil = 1000000000;
    // When the line is busy later than the command's end, the first byte waits one character past
    // busyUntil.
    EXPECT_EQ(planner.plan(reply, {}, 1000, 15, 2000, busyUntil).due.front(), busyUntil + charNs);
    // Without a baud rate everything is due at once.
    planner.line = {};
    const PlannedReply now = planner.plan(reply, {}, 1000, 15, 2000, 0);
    EXPECT_EQ(now.due.front(), 2000);
    EXPECT_EQ(now.due.back(), 2000);
}

TEST(SimFaultsTest, FaultShapes) {
    // A fixed seed makes the random shapes repeat from run to run. The loop runs 50 rounds to
    // cover several of them.
    ReplyPlanner planner(7);
    planner.faults.delayMs = 30;
    planner.faults.splitMs = 4;
    const QByteArray reply = Good("00", "1234ABCD");
    for (int round = 0; round < 50; ++round) {
        FaultDecision d;
        d.corruptBcc = d.noise = d.split = d.delay = true;
        // All four faults are forced in one decision, so they must combine: noise in front, a
        // changed code, a delay and a split.
        const PlannedReply plan = planner.plan(reply, d, 0, 15, 100, 0);
        // Noise: 1 to 8 bytes, no CR among them, then the reply.
        const int noise = int(plan.bytes.size() - reply.size());
        ASSERT_GE(noise, 1);
        ASSERT_LE(noise, 8);
        EXPECT_FALSE(plan.bytes.left(noise).contains('\r'));
        const QByteArray sent = plan.bytes.mid(noise);
        // Corrupt: same frame but for the code, which stays two upper-case hexadecimal digits.
        EXPECT_EQ(sent.left(sent.size() - 3), reply.left(reply.size() - 3));
        const QByteArray code = sent.mid(sent.size() - 3, 2);
        EXPECT_NE(code, reply.mid(reply.size() - 3, 2));
        EXPECT_EQ(code, code.toUpper());
        bool hex = false;
        code.toInt(&hex, 16);
        EXPECT_TRUE(hex);
        // Delay then split: nothing before 30 ms, dues never decrease, 2 to 5 chunks 4 ms apart.
        EXPECT_GE(plan.due.front(), 100 + 30000000);
        int chunks = 1;
        for (std::size_t i = 1; i < plan.due.size(); ++i) {
            ASSERT_GE(plan.due[i], plan.due[i - 1]);
            if (plan.due[i] != plan.due[i - 1]) {
                EXPECT_EQ(plan.due[i] - plan.due[i - 1], 4000000);
                ++chunks;
            }
        }
        EXPECT_GE(chunks, 2);
        EXPECT_LE(chunks, 5);
    }
}

TEST(SimFaultsTest, RatesAndSeeds) {
    // Both planners get seed 42, so their decisions must match call by call.
    ReplyPlanner a(42), b(42);
    a.faults.drop = b.faults.drop = 0.5;
    int drops = 0;
    for (int i = 0; i < 1000; ++i) {
        const bool dropA = a.decide().drop;
        ASSERT_EQ(dropA, b.decide().drop); // same seed, same run
        drops += dropA;
    }
    // With a drop rate of 0.5, 1000 draws should land near 500. The bounds leave room for chance.
    EXPECT_GT(drops, 350);
    EXPECT_LT(drops, 650);
    ReplyPlanner c(1);
    // Error is certain here. The other faults, left unset in this planner, never fire alongside
    // it.
    c.faults.error = 1.0;
    for (int i = 0; i < 100; ++i) {
        const FaultDecision d = c.decide();
        ASSERT_TRUE(d.error);
        ASSERT_FALSE(d.drop || d.delay || d.split || d.noise || d.corruptBcc);
    }
}

TEST(SimParseTest, CounterRangesAndDevices) {
    std::vector<CounterRange> ranges;
    ASSERT_TRUE(parseCounters(QStringLiteral("D10-D19"), ranges));
    // Results are appended, so ranges collects one range from the first call and two from this
    // one. A second bound with no letter, as in T1-3, takes the first bound's letter.
    ASSERT_TRUE(parseCounters(QStringLiteral("W5,T1-3"), ranges));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].area, areaOf('D'));
    EXPECT_EQ(ranges[0].first, 10);
    EXPECT_EQ(ranges[0].last, 19);
    EXPECT_EQ(ranges[1].first, 5);
    EXPECT_EQ(ranges[1].last, 5);
    EXPECT_EQ(ranges[2].area, areaOf('T'));
    EXPECT_EQ(ranges[2].last, 3);
    // These are refused: a reversed range, mixed letters, an unknown letter, a bit letter, a
    // missing number, W past 9999, and an open end.
    for (const char* bad : {"", "D19-D10", "D10-W19", "Z1", "y5", "D", "W10000", "D10-"}) {
        EXPECT_FALSE(parseCounters(QString::fromLatin1(bad), ranges)) << bad;
    }
    // Failed parses leave the earlier ranges untouched.
    EXPECT_EQ(ranges.size(), 3u);
    std::set<int> devices;
    // Device numbers are decimal from 0 to 255, and spaces after a comma are allowed.
    ASSERT_TRUE(parseDevices(QStringLiteral("0, 1,255"), devices));
    EXPECT_EQ(devices, (std::set<int>{0, 1, 255}));
    for (const char* bad : {"", "256", "-1", "1,,2", "a"}) {
        EXPECT_FALSE(parseDevices(QString::fromLatin1(bad), devices)) << bad;
    }
    // An error code must be exactly two characters. One digit, or a digit followed by CR, is
    // refused.
    EXPECT_TRUE(validErrorCode(QStringLiteral("99")));
    EXPECT_FALSE(validErrorCode(QStringLiteral("6")));
    EXPECT_FALSE(validErrorCode(QStringLiteral("0\r")));
}

} // namespace
