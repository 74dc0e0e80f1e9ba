// varnok --as against idec-sim: typed values read, polled and written in every format, their word order,
// scale and offset; bad data in a reply; and the arguments that are refused before anything is sent.

#include "varnok_process.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstring>

using namespace varnok::test;

namespace {

class CliTypedValues : public VarnokOnSim {};

// The words of a float32, high word first.
QList<int> floatWords(float value) {
    // memcpy moves the float's bits into an integer without breaking aliasing rules; 21.5f gives
    // 0x41AC0000, split into the words 0x41AC and 0x0000, as the write test below expects.
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {int(bits >> 16), int(bits & 0xFFFF)};
}

// Each refused argument is expected to print its message followed by the usage line of its
// command.
const QString kReadUsage = QStringLiteral(
    "usage: varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]\n");
const QString kWriteUsage = QStringLiteral(
    "usage: varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]\n");

struct Case {
    const char* name;
    QStringList arguments;
    const char* out;
};

} // namespace

TEST_F(CliTypedValues, ReadPrintsValuesOfTheirTypeInEachFormat) {
    start();
    set(QStringLiteral("D"), 20, floatWords(21.5f) + floatWords(-0.125f));
    set(QStringLiteral("D"), 24, {0x0001, 0x86A0}); // 100000 high word first, 0x86A00001 low word first
    set(QStringLiteral("D"), 26, {0xFF38, 0x1234, 0x0008});
    set(QStringLiteral("y"), 5, {1});
    // Worked values: high first, 0x0001 and 0x86A0 make 0x000186A0 = 100000; low first they make
    // 0x86A00001 = 2258632705; as int32 scaled, 100000 × 0.5 - 100 = 49900; 0xFF38 as int16 is
    // -200, times 0.1 is -20; 0x1234 is 4660, plus offset -4660 is 0; as bcd16 it reads 1234.
    const std::vector<Case> cases = {
        {"float32", {"-t", "D", "-r", "20", "-c", "2", "--as", "float32"}, "D20: 21.5\nD22: -0.125\n"},
        {"float32 csv",
         {"-t", "D", "-r", "20", "-c", "2", "--as", "float32", "-o", "csv"},
         "operand,value\nD20,21.5\nD22,-0.125\n"},
        {"float32 json",
         {"-t", "D", "-r", "20", "--as", "float32", "-o", "json"},
         "{\"device\":0,\"type\":\"D\",\"first\":20,\"values\":[21.5],\"result\":\"0\",\"latency_ms\":L}\n"},
        {"float32 quiet", {"-t", "D", "-r", "20", "-c", "2", "--as", "float32", "-q"}, "21.5\n-0.125\n"},
        {"uint32", {"-t", "D", "-r", "24", "--as", "uint32"}, "D24: 100000\n"},
        {"uint32 low first",
         {"-t", "D", "-r", "24", "--as", "uint32", "--word-order", "low_first"},
         "D24: 2258632705\n"},
        {"int32 scaled",
         {"-t", "D", "-r", "24", "--as", "int32", "--scale", "0.5", "--offset", "-100"},
         "D24: 49900\n"},
        {"int16 tenths", {"-t", "D", "-r", "26", "--as", "int16", "--scale", "0.1"}, "D26: -20\n"},
        {"uint16 negative offset",
         {"-t", "D", "-r", "27", "--as", "uint16", "--offset", "-4660"},
         "D27: 0\n"},
        {"bcd16", {"-t", "D", "-r", "27", "--as", "bcd16"}, "D27: 1234\n"},
        {"bool in a word", {"-t", "D", "-r", "28.3", "--as", "bool"}, "D28.3: true\n"},
        {"bools of words",
         {"-t", "D", "-r", "26.3", "-c", "3", "--as", "bool", "-o", "json"},
         "{\"device\":0,\"type\":\"D\",\"first\":26,\"values\":[true,false,true],\"result\":\"0\",\"latency_"
         "ms\":"
         "L}\n"},
        {"bool bit", {"-t", "y", "-r", "4", "-c", "2", "--as", "bool"}, "y4: false\ny5: true\n"},
    };
    // Bool cases: D28.3 is bit 3 of 0x0008, so true; D26.3 with count 3 takes bit 3 of D26
    // (0xFF38), D27 (0x1234) and D28 (0x0008), giving true, false, true, and json reports first as
    // the word 26.
    for (const Case& c : cases) {
        const VarnokRun r = run(QStringLiteral("read"), c.arguments);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(Masked(r.out).toStdString(), c.out) << c.name;
        EXPECT_TRUE(r.err.isEmpty()) << c.name << ": " << r.err.toStdString();
    }
}

TEST_F(CliTypedValues, WordsThatHoldNoValueOfTheTypeAreBadDataNotANumber) {
    start();
    set(QStringLiteral("D"), 30, {0x1234, 0x12A4, 0x7FC0, 0x0000});
    // D30 holds valid BCD 0x1234, D31 holds 0x12A4 with a digit A, and D32 and D33 hold a float32
    // NaN.
    VarnokRun r = run(QStringLiteral("read"), {"-t", "D", "-r", "30", "-c", "2", "--as", "bcd16"});
    EXPECT_EQ(r.exitCode, 1);
    // The good D30 still prints on standard output while the bad D31 goes to standard error, and
    // the run exits 1.
    EXPECT_EQ(r.out, QStringLiteral("D30: 1234\n"));
    EXPECT_EQ(r.err,
              QStringLiteral("varnok: D31: bad data: bcd16 0x12A4 has a digit above 9, so it is no BCD "
                             "value\n"));
    r = run(QStringLiteral("read"), {"-t", "D", "-r", "30", "-c", "2", "--as", "bcd16", "-o", "json"});
    EXPECT_EQ(r.exitCode, 1);
    // In json the bad value becomes null beside the good one, the result is "bad data", and the
    // message also appears in an "error" field.
    EXPECT_EQ(
        Masked(r.out),
        QStringLiteral("{\"device\":0,\"type\":\"D\",\"first\":30,\"values\":[1234,null],\"result\":\"bad "
                       "data\",\"latency_ms\":L,\"error\":\"D31: bad data: bcd16 0x12A4 has a digit above "
                       "9, so it is no BCD value\"}\n"));
    r = run(QStringLiteral("read"), {"-t", "D", "-r", "32", "--as", "float32"});
    EXPECT_EQ(r.exitCode, 1);
    // A read of one NaN value leaves nothing on standard output.
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(r.err, QStringLiteral("varnok: D32: bad data: float32 0x7FC0 0x0000 is NaN, not a number\n"));
    // A poll record with bad data is a failed record with an empty value.
    r = run(QStringLiteral("poll"),
            {"-t", "D", "-r", "30", "-c", "2", "--as", "bcd16", "-n", "2", "-l", "0", "-o", "csv"});
    // Both records carry result "bad data", D30's 1234 and an empty field for D31, and the poll
    // exits 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Masked(r.out), QStringLiteral("timestamp,result,D30,D31\n") +
                                 QStringLiteral("TIMESTAMP,bad data,1234,\n").repeated(2));
}

TEST_F(CliTypedValues, AWriteOfTwoWordValuesGoesInOneFrame) {
    start();
    struct Write {
        const char* name;
        QStringList arguments;
        const char* out;
        const char* where; // the simulator's words afterwards
        std::vector<int> words;
    };
    // Worked words: 1.0 is 0x3F800000 and -2 is 0xC0000000, each stored low word first; -12.3 at
    // scale 0.1 is -123, 0xFF85; 4294967295 is 0xFFFF 0xFFFF; bcd32 12345678 is 0x1234 then
    // 0x5678.
    const std::vector<Write> writes = {
        {"float32",
         {"-t", "D", "-r", "20", "--as", "float32", "21.5"},
         "D20: written\n",
         "D 20 2",
         {0x41AC, 0x0000}},
        {"two floats low first",
         {"-t", "D", "-r", "20", "--as", "float32", "--word-order", "low_first", "1", "--", "-2"},
         "D20: written\nD22: written\n",
         "D 20 4",
         {0x0000, 0x3F80, 0x0000, 0xC000}},
        {"tenths",
         {"-t", "D", "-r", "30", "--as", "int16", "--scale", "0.1", "--", "-12.3"},
         "D30: written\n",
         "D 30",
         {0xFF85}},
        {"uint32 json",
         {"-t", "D", "-r", "40", "--as", "uint32", "4294967295", "-o", "json"},
         "{\"device\":0,\"type\":\"D\",\"first\":40,\"values\":[4294967295],\"result\":\"0\",\"latency_ms\":"
         "L}\n",
         "D 40 2",
         {0xFFFF, 0xFFFF}},
        {"bcd32",
         {"-t", "D", "-r", "42", "--as", "bcd32", "12345678"},
         "D42: written\n",
         "D 42 2",
         {0x1234, 0x5678}},
        {"bool", {"-t", "y", "-r", "7", "--as", "bool", "true"}, "y7: written\n", "y 7", {1}},
    };
    for (const Write& w : writes) {
        // Frames counted before and after each write show that the write goes out in exactly one
        // frame, whether it holds one word or four.
        const int before = framesSeen(sim);
        const VarnokRun r = run(QStringLiteral("write"), w.arguments);
        EXPECT_EQ(r.exitCode, 0) << w.name << ": " << r.err.toStdString();
        EXPECT_EQ(Masked(r.out).toStdString(), w.out) << w.name;
        EXPECT_EQ(framesSeen(sim) - before, 1) << w.name << ": one frame for the whole write";
        // where reads as "type first [count]", with a count of 1 when left out.
        const QStringList where = QString::fromLatin1(w.where).split(u' ');
        EXPECT_EQ(sim.get(where[0], where[1].toInt(), where.size() > 2 ? where[2].toInt() : 1), w.words)
            << w.name;
    }
    // Read back as written.
    const VarnokRun r =
        run(QStringLiteral("read"), {"-t", "D", "-r", "30", "--as", "int16", "--scale", "0.1"});
    // Reading D30 back at the same scale gives the -12.3 that was written.
    EXPECT_EQ(r.out, QStringLiteral("D30: -12.3\n"));
}

TEST_F(CliTypedValues, PollShowsValuesOfTheirType) {
    start();
    set(QStringLiteral("D"), 20, floatWords(21.5f) + floatWords(3.0f));
    const VarnokRun r = run(QStringLiteral("poll"), {"-t", "D", "-r", "20", "-c", "2", "--as", "float32",
                                                     "-n", "2", "-l", "0", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // CSV columns name each value by its first operand, D20 and D22, two words apart; 3.0 prints
    // as 3, and the time is masked as TIMESTAMP.
    EXPECT_EQ(Masked(r.out), QStringLiteral("timestamp,result,D20,D22\n") +
                                 QStringLiteral("TIMESTAMP,0,21.5,3\n").repeated(2));
    // A text poll record is the time, two spaces, then the operand and its value.
    const VarnokRun text = run(QStringLiteral("poll"), {"-t", "D", "-r", "20", "--as", "float32", "-n", "1"});
    EXPECT_EQ(Masked(text.out), QStringLiteral("TIMESTAMP  D20: 21.5\n"));
}

TEST_F(CliTypedValues, BadTypedArgumentsAreRefusedBeforeAnythingIsSent) {
    start();
    struct Bad {
        QStringList arguments;
        const char* message;
        QString usage;
    };
    // Worked limits: 51 float32 values take 102 operands, over the 100 of one request; a float32
    // at D49999 would need D50000; a uint32 at D9999 spans two frames; 21.55 at scale 0.1 is
    // 215.5; uint16 on W ranges 0 to 9999, not 0 to 65535.
    const std::vector<Bad> cases = {
        {{"read", "-t", "D", "-r", "20", "--scale", "2"}, "--scale needs --as", kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--word-order", "low_first"}, "--word-order needs --as", kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "double"},
         "--as: unknown value type \"double\" (bool, uint16, int16, uint32, int32, float32, bcd16, bcd32)",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "int16", "--word-order", "low_first"},
         "--word-order applies only to uint32, int32, float32 and bcd32",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "int32", "--word-order", "middle"},
         "--word-order: \"middle\" is neither high_first nor low_first",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "float32", "--hex"},
         "--as and --hex exclude each other",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "int16", "--scale", "0"},
         "--scale: must not be 0",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "int16", "--scale", "nan"},
         "--scale: \"nan\" is not a decimal number such as 21.5, -3 or 1e3",
         kReadUsage},
        {{"read", "-t", "m", "-r", "1", "--as", "bool", "--offset", "1"},
         "--offset does not apply to --as bool",
         kReadUsage},
        {{"read", "-t", "D", "-r", "49999", "--as", "float32"},
         "--as float32: the value would end at D50000, past D49999",
         kReadUsage},
        {{"read", "-t", "D", "-r", "9999", "--as", "uint32"},
         "--as uint32: D9999 and D10000 are read and written in different frames, so a uint32 there could "
         "not "
         "be written in one",
         kReadUsage},
        {{"read", "-t", "x", "-r", "5", "--as", "float32"},
         "--as float32: float32 does not fit x5: a bit operand holds a bool",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20", "--as", "bool"},
         "--as bool: a bool in a word needs the bit: \"D20.0\" to \"D20.15\"",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20.16", "--as", "bool"},
         "-r: bit 16 is out of range (0 to 15)",
         kReadUsage},
        {{"read", "-t", "D", "-r", "20.3"}, "-r: \"20.3\" is not a whole number", kReadUsage},
        {{"read", "-t", "D", "-r", "20", "-c", "51", "--as", "float32"},
         "51 float32 values take 102 operands; one request takes at most 100",
         kReadUsage},
        {{"write", "-t", "D", "-r", "20", "--as", "float32", "nan"},
         "value \"nan\" is not a decimal number such as 21.5, -3 or 1e3",
         kWriteUsage},
        {{"write", "-t", "D", "-r", "20", "--as", "float32", "1e39"},
         "float32 value 1e+39 is out of range (-3.4028235e+38 to 3.4028235e+38)",
         kWriteUsage},
        {{"write", "-t", "D", "-r", "20", "--as", "int16", "--scale", "0.1", "21.55"},
         "value 21.55 cannot be written as int16: with scale 0.1 and offset 0 it is 215.5, not a whole "
         "number",
         kWriteUsage},
        {{"write", "-t", "D", "-r", "20", "--as", "uint16", "--", "-1"},
         "uint16 value -1 is out of range (0 to 65535)",
         kWriteUsage},
        {{"write", "-t", "W", "-r", "2", "--as", "uint16", "10000"},
         "uint16 value 10000 is out of range (0 to 9999)",
         kWriteUsage},
        {{"write", "-t", "y", "-r", "5", "--as", "bool", "on"},
         "value \"on\" is not a bool: true, false, 1 or 0",
         kWriteUsage},
        {{"write", "-t", "D", "-r", "20.3", "--as", "bool", "true"},
         "write: a bit of a word cannot be written: the protocol writes whole words, and reading, changing "
         "and "
         "writing back the word could undo a change the controller made to its other bits meanwhile",
         kWriteUsage},
        {{"scan", "--as", "float32"},
         "--as does not apply to scan",
         QStringLiteral("usage: varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]\n")},
    };
    // One frame count, taken before all cases, must stay unchanged through every one of them.
    const int before = framesSeen(sim);
    ASSERT_GE(before, 0);
    for (const Bad& c : cases) {
        // -p and the simulator's device go right after the command word, so each case lists only
        // the arguments it tests.
        QStringList arguments = c.arguments;
        arguments.insert(1, QStringLiteral("-p"));
        arguments.insert(2, sim.device());
        const VarnokRun r = runVarnok(arguments);
        const std::string name = c.arguments.join(u' ').toStdString();
        // Each refusal exits 2, prints "varnok: " with its message and then the command's usage
        // line, and prints nothing on standard output.
        EXPECT_EQ(r.exitCode, 2) << name;
        EXPECT_EQ(r.err.toStdString(),
                  (QStringLiteral("varnok: %1\n").arg(QString::fromUtf8(c.message)) + c.usage).toStdString())
            << name;
        EXPECT_TRUE(r.out.isEmpty()) << name << ": " << r.out.toStdString();
        EXPECT_EQ(framesSeen(sim), before) << name << ": a frame reached the line";
    }
}
