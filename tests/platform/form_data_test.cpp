// The form data format: reading, writing, the errors of malformed input, and the property bag over it.
#include "platform/form_data.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace varnok::platform;

namespace {

// A valid document that mixes CRLF and LF endings, tab and space indents, comments before the
// header and inside a control, every escape kind and the int16 and int32 limits; its last "end"
// has no line ending. The other tests also cut and corrupt it.
const QByteArray kSample = "# saved by a form designer\r\n"
                           "varnok-form 1 Form1\r\n"
                           "\r\n"
                           "control Varnok.Idec_driver Idec_driver1\r\n"
                           "    Caption = text \"Idec \\\"1\\\"\\n\\\\end\\t\\u00e9\\u0001\"\r\n"
                           "\tEnabled = bool False\r\n"
                           "    CommPort = int32 -2147483648\r\n"
                           "    OverTime = int16 -32768\r\n"
                           "    # a comment inside a control\r\n"
                           "    Last = int32 2147483647\r\n"
                           "end\r\n"
                           "control Other.Class Other_2\n"
                           "end";

// Fails the test if the input parses, printing at most 200 bytes of it. Only the error is
// returned; the form is not checked.
FormDataError parseError(const QByteArray& input) {
    FormData form;
    FormDataError error;
    EXPECT_FALSE(parseFormData(input, &form, &error)) << input.left(200).toStdString();
    return error;
}

} // namespace

TEST(FormData, ReadsAWellFormedFormWithEveryTypeCommentsAndLineEndings) {
    FormData form;
    FormDataError error;
    ASSERT_TRUE(parseFormData(kSample, &form, &error)) << error.message().toStdString();
    EXPECT_EQ(form.windowName, "Form1");
    ASSERT_EQ(form.controls.size(), 2);
    const ControlData& c = form.controls[0];
    EXPECT_EQ(c.className, "Varnok.Idec_driver");
    EXPECT_EQ(c.name, "Idec_driver1");
    ASSERT_EQ(c.values.size(), 5);
    EXPECT_EQ(c.values[0].first, "Caption");
    EXPECT_EQ(c.values[0].second.typeId(), QMetaType::QString);
    EXPECT_EQ(c.values[0].second.toString(), QStringLiteral("Idec \"1\"\n\\end\t\u00e9") + QChar(1));
    EXPECT_EQ(c.value("Enabled").typeId(), QMetaType::Bool);
    EXPECT_FALSE(c.value("Enabled").toBool());
    EXPECT_EQ(c.value("CommPort").typeId(), QMetaType::Int);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    EXPECT_EQ(c.value("CommPort").toInt(), -2147483647 - 1);
    EXPECT_EQ(c.value("OverTime").typeId(), QMetaType::Short);
    EXPECT_EQ(c.value("OverTime").toInt(), -32768);
    EXPECT_EQ(c.value("Last").toInt(), 2147483647);
    EXPECT_FALSE(c.contains("Missing"));
    EXPECT_EQ(form.control("Other_2")->className, "Other.Class");
    EXPECT_TRUE(form.control("Other_2")->values.isEmpty());
    EXPECT_EQ(form.control("Nobody"), nullptr);
}

// The window name after the version is optional, and a form with no controls is still a form.
TEST(FormData, HeaderWithoutWindowNameAndEmptyFormAreValid) {
    FormData form;
    FormDataError error;
    ASSERT_TRUE(parseFormData("varnok-form 1\n", &form, &error)) << error.message().toStdString();
    EXPECT_TRUE(form.windowName.isEmpty());
    EXPECT_TRUE(form.controls.isEmpty());
}

// Round trip: every value must come back with the same type id and value. The awkward text holds
// characters that need escaping, DEL, NUL, a lone surrogate, a surrogate pair and the format's own
// '=' and '#'.
TEST(FormData, WriterOutputReadsBackToTheSameValues) {
    FormData form;
    form.windowName = "Form1";
    QString awkward = QStringLiteral("quote \" backslash \\ cr \r lf \n tab \t del ");
    awkward += QChar(0x7f);
    awkward += QStringLiteral(" nul ");
    awkward += QChar(0);
    awkward += QStringLiteral(" lone ");
    awkward += QChar(0xD800); // an unpaired surrogate survives as an escape
    awkward += QStringLiteral(" pair \U0001F600 umlaut \u00fc =#");
    form.controls.append({"Varnok.Idec_driver",
                          "Idec_driver1",
                          {{"Caption", awkward},
                           {"Empty", QString()},
                           {"Enabled", true},
                           {"Off", false},
                           {"Small", QVariant::fromValue(short(-7))},
                           {"Big", 123456789}}});
    // A control with no values still needs its "control" and "end" lines to survive.
    form.controls.append({"Varnok.Idec_driver", "Idec_driver2", {}});
    QString writeError;
    // On failure the writer returns an empty array and puts the reason in writeError.
    const QByteArray text = writeFormData(form, &writeError);
    ASSERT_FALSE(text.isEmpty()) << writeError.toStdString();

    FormData back;
    FormDataError error;
    ASSERT_TRUE(parseFormData(text, &back, &error)) << error.message().toStdString() << "\n"
                                                    << text.toStdString();
    EXPECT_EQ(back.windowName, form.windowName);
    ASSERT_EQ(back.controls.size(), 2);
    EXPECT_EQ(back.controls[1].name, "Idec_driver2");
    const ControlData& c = back.controls[0];
    // The values are compared index by index, so the reader must keep the order the writer used.
    ASSERT_EQ(c.values.size(), form.controls[0].values.size());
    for (qsizetype i = 0; i < c.values.size(); ++i) {
        EXPECT_EQ(c.values[i].first, form.controls[0].values[i].first);
        EXPECT_EQ(c.values[i].second.typeId(), form.controls[0].values[i].second.typeId()) << i;
        EXPECT_EQ(c.values[i].second, form.controls[0].values[i].second) << i;
    }
    // What a person reads: one value per line, typed.
    EXPECT_TRUE(text.startsWith("varnok-form 1 Form1\n"));
    // The writer uses LF endings, a four-space indent, "key = type value", and True or False for
    // bool.
    EXPECT_TRUE(text.contains("\n    Enabled = bool True\n"));
    EXPECT_TRUE(text.contains("\n    Small = int16 -7\n"));
    EXPECT_TRUE(text.contains("\n    Big = int32 123456789\n"));
}

// A qlonglong that fits in int32 becomes int32. 1 << 40 = 1099511627776 is above 2147483647, so it
// becomes decimal text, as does the double 2.5. An invalid QVariant writes no line at all.
TEST(FormData, WriterStoresOtherTypesAsInt32OrText) {
    FormData form;
    form.controls.append({"C",
                          "c",
                          {{"LongFits", QVariant::fromValue(qlonglong(70000))},
                           {"LongTooBig", QVariant::fromValue(qlonglong(1) << 40)},
                           {"Real", 2.5},
                           {"Nothing", QVariant()}}});
    FormData back;
    FormDataError error;
    ASSERT_TRUE(parseFormData(writeFormData(form), &back, &error)) << error.message().toStdString();
    const ControlData& c = back.controls[0];
    EXPECT_EQ(c.value("LongFits"), QVariant(70000));
    EXPECT_EQ(c.value("LongTooBig"), QVariant(QStringLiteral("1099511627776")));
    EXPECT_EQ(c.value("Real"), QVariant(QStringLiteral("2.5")));
    EXPECT_FALSE(c.contains("Nothing"));
}

// Each form has one bad name: a window name with a space, a control name with a space, a class
// name with '=', a key starting with a digit, or an empty key. The writer must return nothing and
// set a reason.
TEST(FormData, WriterRefusesNamesTheReaderWouldReject) {
    const QList<FormData> bad = {
        FormData{"Form 1", {}},
        FormData{"", {ControlData{"Varnok.Idec_driver", "has space", {}}}},
        FormData{"", {ControlData{"bad=class", "x", {}}}},
        FormData{"", {ControlData{"C", "x", {{"9key", 1}}}}},
        FormData{"", {ControlData{"C", "x", {{"", 1}}}}},
    };
    for (const FormData& form : bad) {
        QString error;
        EXPECT_TRUE(writeFormData(form, &error).isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}

struct MalformedCase {
    const char* what;
    QByteArray input;
    int line;
    const char* reason; // part of the reason
};

TEST(FormData, MalformedInputGivesLineAndReason) {
    const QByteArray head = "varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\n";
    const QList<MalformedCase> cases = {
        {"empty input", "", 0, "truncated: the header"},
        {"only comments", "# nothing\n\n", 2, "truncated: the header"},
        {"wrong header", "form 1\n", 1, "expected the header"},
        {"header without version", "varnok-form\n", 1, "format version"},
        {"future version", "varnok-form 2 Form1\n", 1, "unsupported format version 2"},
        {"header with junk", "varnok-form 1 Form1 extra\n", 1, "unexpected"},
        {"bad window name", "varnok-form 1 Form-1\n", 1, "invalid window name"},
        {"control without end", head + "    Caption = text \"x\"\n", 3,
         "truncated: control \"Idec_driver1\" (line 2)"},
        {"text not closed", head + "Caption = text \"abc\n", 3, "truncated: the text is not closed"},
        {"text cut after backslash", head + "Caption = text \"abc\\", 3, "truncated: the text is not closed"},
        {"type without value", head + "Caption = text\nend\n", 3,
         "truncated: \"Caption\" has a type but no value"},
        {"key without type", head + "Caption =\nend\n", 3, "truncated: the value of \"Caption\" has no type"},
        {"unknown type", head + "OverTime = float 1.5\nend\n", 3, "unknown type \"float\""},
        {"text without quotes", head + "Caption = text Idec\nend\n", 3,
         "wrong kind: text needs a quoted text"},
        {"bool of another spelling", head + "Enabled = bool true\nend\n", 3,
         "wrong kind: bool needs True or False"},
        {"int16 not a number", head + "OverTime = int16 12ab\nend\n", 3,
         "wrong kind: int16 needs a decimal integer"},
        {"int32 with a plus", head + "CommPort = int32 +1\nend\n", 3, "wrong kind: int32"},
        {"int32 with a fraction", head + "CommPort = int32 1.0\nend\n", 3, "wrong kind: int32"},
        {"int16 out of range", head + "OverTime = int16 32768\nend\n", 3, "out of range for int16"},
        {"int16 below range", head + "OverTime = int16 -32769\nend\n", 3, "out of range for int16"},
        {"int32 out of range", head + "CommPort = int32 2147483648\nend\n", 3, "out of range for int32"},
        {"huge number", head + "CommPort = int32 " + QByteArray(5000, '9') + "\nend\n", 3, "out of range"},
        {"huge line", head + "Caption = text \"" + QByteArray(70000, 'a') + "\"\nend\n", 3, "huge value"},
        {"huge input", head + QByteArray(1100000, '\n') + "end\n", 0, "huge value"},
        {"duplicate key", head + "Caption = text \"a\"\nEnabled = bool True\nCaption = text \"b\"\nend\n", 5,
         "duplicate key \"Caption\" (first on line 3)"},
        {"duplicate control", head + "end\ncontrol Varnok.Idec_driver Idec_driver1\nend\n", 4,
         "duplicate control name"},
        {"value outside a control", "varnok-form 1\nCaption = text \"a\"\n", 2, "expected \"control"},
        {"control without name", "varnok-form 1\ncontrol Varnok.Idec_driver\n", 2, "needs a class name"},
        {"bad class name", "varnok-form 1\ncontrol Varnok/Idec x\n", 2, "invalid class name"},
        {"line without equals", head + "Caption text \"a\"\nend\n", 3, "expected \"key = type value\""},
        {"bad key", head + "9Caption = text \"a\"\nend\n", 3, "invalid key"},
        {"junk after text", head + "Caption = text \"a\" b\nend\n", 3, "after the closing"},
        {"unknown escape", head + "Caption = text \"a\\qb\"\nend\n", 3, "unknown escape \\q"},
        {"short unicode escape", head + "Caption = text \"\\u12\"\nend\n", 3, "four hexadecimal digits"},
        {"invalid UTF-8", head + "Caption = text \"\xff\xfe\"\nend\n", 3, "not valid UTF-8"},
        {"UTF-8 cut at line end", head + "Caption = text \"\xc3\n\"\nend\n", 3, "not valid UTF-8"},
        {"raw control character", head + "Caption = text \"a\x01\"\nend\n", 3, "control character U+0001"},
        {"NUL byte", head + QByteArray("Caption = text \"a\0\"\nend\n", 20), 3, "control character U+0000"},
    };
    // Every case must fail, with the expected line and a reason that contains the expected
    // fragment.
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FormDataError error = parseError(c.input);
        EXPECT_EQ(error.line, c.line);
        EXPECT_TRUE(error.reason.contains(QString::fromUtf8(c.reason))) << error.reason.toStdString();
        // Only errors tied to a line carry the "line N: " prefix in message().
        if (c.line > 0) {
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("line %1: ").arg(c.line)))
                << error.message().toStdString();
        }
    }
}

// The document has no "end" for its control, so reading fails after the header has already named
// the window "After"; the caller's form must still say "Before".
TEST(FormData, FailedReadLeavesTheCallersFormUnchanged) {
    FormData form;
    form.windowName = "Before";
    FormDataError error;
    EXPECT_FALSE(parseFormData("varnok-form 1 After\ncontrol A a\n", &form, &error));
    EXPECT_EQ(form.windowName, "Before");
    // Null outputs are allowed.
    EXPECT_FALSE(parseFormData("nonsense", nullptr, nullptr));
    EXPECT_TRUE(parseFormData("varnok-form 1\n", nullptr, nullptr));
}

// Every prefix and many random corruptions of a valid document: each either reads or reports an error
// with a line inside the input; none crashes (the sanitizer build turns memory faults into failures).
TEST(FormData, CutAndCorruptedInputNeverCrashes) {
    // Counts lines as newlines plus one. Each "\r\n" counts once, so kSample gives 12 + 1 = 13,
    // the top bound for a reported line.
    const int lines = int(kSample.count('\n')) + 1;
    // cut runs up to the full size inclusive, so the complete sample is one of the inputs and must
    // parse.
    for (qsizetype cut = 0; cut <= kSample.size(); ++cut) {
        FormData form;
        FormDataError error;
        if (!parseFormData(kSample.left(cut), &form, &error)) {
            EXPECT_GE(error.line, 0);
            EXPECT_LE(error.line, lines);
            EXPECT_FALSE(error.reason.isEmpty());
        }
    }
    // Every prefix that stops inside the first control is missing its "end".
    EXPECT_EQ(parseError(kSample.left(kSample.indexOf("end\r\n"))).reason.left(9), "truncated");

    // A fixed seed makes each run use the same corruptions, so a failure can be reproduced.
    QRandomGenerator random(20240601);
    int rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray input = kSample;
        // bounded(4) gives 0 to 3, so each round makes 1 to 4 edits.
        const int edits = 1 + int(random.bounded(4));
        for (int e = 0; e < edits; ++e) {
            // The position is taken from the current size, because earlier edits in the round
            // change it.
            const qsizetype at = random.bounded(int(input.size()));
            // Three kinds of edit: overwrite a byte with any value, remove 1 to 8 bytes, or insert
            // a random byte.
            switch (random.bounded(3)) {
            case 0:
                input[at] = char(random.bounded(256));
                break;
            case 1:
                input.remove(at, 1 + random.bounded(8));
                break;
            default:
                input.insert(at, char(random.bounded(256)));
            }
        }
        FormData form;
        FormDataError error;
        // A rejection must still carry a non-empty reason and a line inside the corrupted input.
        if (!parseFormData(input, &form, &error)) {
            ++rejected;
            EXPECT_GE(error.line, 0);
            // The bound is computed on the edited input, since edits can add or remove newlines.
            EXPECT_LE(error.line, int(input.count('\n')) + 1);
            EXPECT_FALSE(error.reason.isEmpty());
        } else {
            // What was accepted writes out and reads back the same.
            FormData again;
            // An accepted corruption must also survive the writer: its output parses and gives
            // equal values for each control.
            ASSERT_TRUE(parseFormData(writeFormData(form), &again, &error)) << error.message().toStdString();
            ASSERT_EQ(again.controls.size(), form.controls.size());
            for (qsizetype i = 0; i < form.controls.size(); ++i) {
                EXPECT_EQ(again.controls[i].values, form.controls[i].values);
            }
        }
    }
    // Proves the edits actually reach the reader's error paths rather than only hitting comments.
    EXPECT_GT(rejected, 0);
}

// equalByValue compares text with a number by its decimal value: "0500" equals 500, while " 500"
// and "500.0" do not. Integers of different widths compare by value. A bool equals only a bool.
// Text compares case-sensitively. An invalid QVariant equals only another invalid one, not a null
// string.
TEST(FormData, EqualByValue) {
    struct Case {
        QVariant a, b;
        bool equal;
    };
    const QList<Case> cases = {
        {QStringLiteral("500"), QVariant::fromValue(short(500)), true},
        {QVariant::fromValue(short(500)), QStringLiteral("500"), true},
        {QStringLiteral("500"), 500, true},
        {QStringLiteral("-5"), -5, true},
        {QStringLiteral("0500"), 500, true},
        {QStringLiteral(" 500"), 500, false},
        {QStringLiteral("500.0"), 500, false},
        {QStringLiteral("70"), QVariant::fromValue(short(500)), false},
        {QVariant::fromValue(short(0)), 0, true},
        {QVariant::fromValue(qlonglong(3)), QVariant::fromValue(short(3)), true},
        {2, 3, false},
        {true, true, true},
        {true, false, false},
        {true, QStringLiteral("True"), false},
        {true, -1, false},
        {QStringLiteral("Idec"), QStringLiteral("Idec"), true},
        {QStringLiteral("Idec"), QStringLiteral("idec"), false},
        {QString(), QString(), true},
        {QVariant(), QVariant(), true},
        {QVariant(), QString(), false},
    };
    // The case index is printed, since the cases have no names.
    for (qsizetype i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(equalByValue(cases[i].a, cases[i].b), cases[i].equal) << "case " << i;
    }
}

// Read returns the stored value when the key is present, otherwise the default passed in.
TEST(FormPropertyBag, ReadGivesStoredValueOrDefault) {
    ControlData control{"Varnok.Idec_driver",
                        "Idec_driver1",
                        {{"OverTime", QVariant::fromValue(short(70))}, {"Caption", QStringLiteral("Idec")}}};
    FormPropertyBag bag(control);
    // The stored short 70 wins over the default 500.
    EXPECT_EQ(bag.Read("OverTime", QVariant::fromValue(short(500))).toInt(), 70);
    EXPECT_EQ(bag.Read("Caption", QStringLiteral("Idec_driver1")).toString(), "Idec");
    EXPECT_EQ(bag.Read("Settings", QStringLiteral("9600,e,7,1")).toString(), "9600,e,7,1");
    EXPECT_EQ(bag.Read("Enabled", true), QVariant(true));
    // Names are exact.
    EXPECT_EQ(bag.Read("overtime", 1).toInt(), 1);
}

// Write stores a value only if equalByValue finds it different from the default. "500" against
// short 500 and true against true are dropped; 2 against short 0 is kept. Stored pairs keep their
// insertion order.
TEST(FormPropertyBag, WriteKeepsOnlyValuesThatDifferFromTheirDefault) {
    ControlData control;
    FormPropertyBag bag(control);
    bag.Write("Caption", QStringLiteral("Idec"), QStringLiteral("Idec_driver1"));
    bag.Write("Enabled", true, true);
    bag.Write("OverTime", QStringLiteral("500"), QVariant::fromValue(short(500)));
    bag.Write("CommPort", 2, QVariant::fromValue(short(0)));
    // Only Caption and CommPort differ from their defaults.
    ASSERT_EQ(control.values.size(), 2);
    EXPECT_EQ(control.values[0], (QPair<QString, QVariant>{"Caption", QStringLiteral("Idec")}));
    EXPECT_EQ(control.values[1], (QPair<QString, QVariant>{"CommPort", 2}));

    // A changed value replaces the stored one in place; going back to the default removes it.
    bag.Write("Caption", QStringLiteral("Plant"), QStringLiteral("Idec_driver1"));
    // OverTime was never stored, so "70" is appended at index 2, while the new Caption replaces
    // index 0 in place.
    bag.Write("OverTime", QStringLiteral("70"), QVariant::fromValue(short(500)));
    ASSERT_EQ(control.values.size(), 3);
    EXPECT_EQ(control.values[0].second, QVariant(QStringLiteral("Plant")));
    EXPECT_EQ(control.values[2], (QPair<QString, QVariant>{"OverTime", QStringLiteral("70")}));
    // 0 equals the default short 0, so the stored CommPort is removed.
    bag.Write("CommPort", 0, QVariant::fromValue(short(0)));
    EXPECT_FALSE(control.contains("CommPort"));
    // An invalid value means "no value": the default applies again.
    bag.Write("Caption", QVariant(), QStringLiteral("Idec_driver1"));
    // The invalid value removes the stored Caption, so Read falls back to the default.
    EXPECT_FALSE(control.contains("Caption"));
    // A value of another type is stored as the writer would store it.
    bag.Write("Ratio", 2.5, 0);
    // A double is stored as its decimal text "2.5", the same form writeFormData gives it.
    EXPECT_EQ(control.value("Ratio"), QVariant(QStringLiteral("2.5")));
}
