// How a poll's record is printed, built in place without Qt's formatting: every format against the text it
// must give, the json escapes, and the timestamp against Qt's own local time.

#include "cli/output.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace varnok::cli;

namespace {

// Builds one fixed poll record. With ok false it has no values, result "29" and a message, as a
// timed-out read would. The latency 64.7546 is expected as 64.755 in json, so the printer rounds
// it to three decimals. The timestamp string is expected back unchanged.
Record record(bool ok) {
    Record r;
    r.device = 3;
    r.type = QStringLiteral("D");
    r.first = 9999;
    r.count = 2;
    r.values = ok ? QList<int>{43, 65535} : QList<int>{};
    r.ok = ok;
    r.result = ok ? QStringLiteral("0") : QStringLiteral("29");
    r.message = ok ? QString() : QStringLiteral("D9999: result 29: no reply within the timeout");
    r.latencyMs = 64.7546;
    r.timestamp = QStringLiteral("2024-05-01T12:00:00.123+02:00");
    return r;
}

struct PollCase {
    const char* name;
    Format format;
    bool quiet;
    bool hex;
    bool signedValues;
    bool ok;
    const char* line;
};

// Each case checks one format against the exact line appendPollRecord must append.
TEST(CliOutput, EachFormatPrintsAPollRecordAsItIsDocumented) {
    const std::vector<PollCase> cases = {
        {"json", Format::Json, false, false, false, true,
         R"({"timestamp":"2024-05-01T12:00:00.123+02:00","device":3,"type":"D","first":9999,"values":[43,65535],)"
         R"("result":"0","latency_ms":64.755})"},
        {"json signed", Format::Json, false, false, true, true,
         R"({"timestamp":"2024-05-01T12:00:00.123+02:00","device":3,"type":"D","first":9999,"values":[43,-1],)"
         R"("result":"0","latency_ms":64.755})"},
        {"json failed", Format::Json, false, false, false, false,
         R"({"timestamp":"2024-05-01T12:00:00.123+02:00","device":3,"type":"D","first":9999,"values":[],)"
         R"("result":"29","latency_ms":64.755,"error":"D9999: result 29: no reply within the timeout"})"},
        {"csv", Format::Csv, false, false, false, true, "2024-05-01T12:00:00.123+02:00,0,43,65535"},
        {"csv hex", Format::Csv, false, true, false, true, "2024-05-01T12:00:00.123+02:00,0,0x002B,0xFFFF"},
        {"csv failed", Format::Csv, false, false, false, false, "2024-05-01T12:00:00.123+02:00,29,,"},
        {"text", Format::Text, false, false, false, true,
         "2024-05-01T12:00:00.123+02:00  D9999: 43  D10000: 65535"},
        {"text failed", Format::Text, false, false, false, false,
         "2024-05-01T12:00:00.123+02:00  D9999: result 29: no reply within the timeout"},
        {"quiet", Format::Text, true, false, true, true, "43 -1"},
    };
    // Each case starts with "kept " in the buffer. This checks that the record is appended after
    // what is already there, with exactly one newline at the end. options.count is 2, the record's
    // own count. So the failed csv row "…,29,," keeps one empty field per register. In hex, 43
    // gives 0x002B and 65535 gives 0xFFFF, always four digits. signedValues turns 65535 into -1.
    // The text labels go from D9999 to D10000 across the extra digit.
    for (const PollCase& c : cases) {
        Invocation options;
        options.format = c.format;
        options.quiet = c.quiet;
        options.hex = c.hex;
        options.signedValues = c.signedValues;
        options.count = 2;
        std::string out = "kept ";
        appendPollRecord(out, record(c.ok), options);
        EXPECT_EQ(out, "kept " + std::string(c.line) + "\n") << c.name;
    }
    // A failed record in quiet mode must add nothing at all, not even the newline.
    Invocation quiet;
    quiet.quiet = true;
    std::string out;
    appendPollRecord(out, record(false), quiet);
    EXPECT_TRUE(out.empty()) << "a failed poll prints nothing with --quiet: " << out;
}

// Quote and backslash get a backslash before them.
TEST(CliOutput, JsonStringsEscapeWhatJsonRequires) {
    EXPECT_EQ(jsonString(QStringLiteral("plain")), QStringLiteral("\"plain\""));
    EXPECT_EQ(jsonString(QStringLiteral("a\"b\\c")), QStringLiteral("\"a\\\"b\\\\c\""));
    EXPECT_EQ(jsonString(QStringLiteral("line\nend\x01")), QStringLiteral("\"line\\u000aend\\u0001\""));
    // Characters beyond ASCII are passed through unescaped.
    EXPECT_EQ(jsonString(QStringLiteral("Gerät \"7\"")), QStringLiteral("\"Gerät \\\"7\\\"\""));
    // A null QString gives the empty json string, not null.
    EXPECT_EQ(jsonString(QString()), QStringLiteral("\"\""));
}

TEST(CliOutput, TheTimestampIsTheLocalTimeWithItsOffset) {
    const QDateTime before = QDateTime::currentDateTime();
    const QString stamp = timestampNow();
    const QDateTime after = QDateTime::currentDateTime();
    // The stamp must carry milliseconds and end in either Z or a ±hh:mm offset.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"))
            .match(stamp);
    ASSERT_TRUE(m.hasMatch()) << stamp.toStdString();
    const QDateTime parsed = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    ASSERT_TRUE(parsed.isValid()) << stamp.toStdString();
    // The parsed stamp must lie between the clock reads taken just before and after, allowing one
    // millisecond below the first.
    EXPECT_GE(parsed.toMSecsSinceEpoch(), before.toMSecsSinceEpoch() - 1);
    EXPECT_LE(parsed.toMSecsSinceEpoch(), after.toMSecsSinceEpoch());
    // The offset must be the local one, not UTC.
    EXPECT_EQ(parsed.offsetFromUtc(), before.offsetFromUtc());
    // Z is used exactly when the local offset is zero.
    EXPECT_EQ(m.captured(1) == QLatin1String("Z"), before.offsetFromUtc() == 0);
}

} // namespace
