// Form1 with the real control, created from its form data through the real loader, on a real
// pseudo-terminal whose master end the test plays as the controller.

#include "core/idec_frames.h"
#include "core/idec_interface.h"
#include "platform/component_loader.h"
#include "platform/form_data.h"
#include "recording_host.h"
#include "testapp/form1.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace varnok;
using varnok::platform::ComponentLoader;
using varnok::platform::DispatchError;
using varnok::platform::InvokeKind;
using varnok::test::waitFor;

namespace {

// The frames the window's requests become on the line, with their block check codes.
QByteArray frame(const QString& body) {
    // The CR that ends each frame comes from Calc_BCC itself, appended after ENQ and the body.
    // badCheckReply relies on this when it chops three characters: the two check digits and the
    // CR.
    const QString text = QChar(frames::ENQ) + body;
    return (text + frames::Calc_BCC(text)).toLatin1();
}
// Written out in full, check code included, so this one frame does not depend on Calc_BCC.
const QByteArray kReadD10to19 = QByteArray("\x05"
                                           "000RD001014"
                                           "27\r");
const QByteArray kReadD0to9 = frame("000RD000014");
// Set and reset of Q5 differ only in the body's last character, 1 or 0.
const QByteArray kSetQ5 = frame("000Wy00051");
const QByteArray kResetQ5 = frame("000Wy00050");

// A good reply carrying one data word per value (four hexadecimal digits each).
QByteArray readReply(const std::vector<int>& values) {
    QString text = QChar(frames::ACK) + QStringLiteral("000");
    // Each value becomes four upper-case hexadecimal digits: 1234 gives "04D2" and 65535 gives
    // "FFFF".
    for (int value : values) {
        text += QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
    }
    return (text + frames::Calc_BCC(text)).toLatin1();
}
QByteArray writeAck() {
    // The acknowledgement carries "000" and no data words.
    const QString text = QChar(frames::ACK) + QStringLiteral("000");
    return (text + frames::Calc_BCC(text)).toLatin1();
}
// A good read reply whose block check code is wrong.
QByteArray badCheckReply(const std::vector<int>& values) {
    QByteArray reply = readReply(values);
    // The last three characters, the check digits and the CR, are dropped. Which of the two codes
    // goes in depends on how the data part ends.
    reply.chop(3);
    return reply + (reply.endsWith("00") ? "11\r" : "00\r");
}

// The fifty characters of PLC_DATA for ten values.
QString plcData(const std::vector<int>& values) {
    QString data;
    // Each value is five zero-padded decimal digits: {1234, 7} gives "0123400007", and ten values
    // give fifty characters.
    for (int value : values) {
        data += QStringLiteral("%1").arg(value, 5, 10, QLatin1Char('0'));
    }
    return data;
}

std::vector<int> valuesFrom(int base) {
    std::vector<int> values;
    for (int k = 0; k < 10; ++k) {
        // Ten values spaced 1111 apart, wrapped to 16 bits. With base 64600 the second value is
        // 65711 % 65536 = 175.
        values.push_back((base + 1111 * k) % 65536);
    }
    return values;
}

// Each test writes its own registry file pointing the loader at the built library, and may make a
// pseudo-terminal that becomes COM1. TearDown releases the form before the loader that created its
// control, then closes the master end and clears VARNOK_COM1.
class Form1Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader finds the built library through a registry file of the test's own.
        ASSERT_TRUE(registryDir.isValid());
        // VARNOK_TEST_BIN names the folder of the built library; the test program is built into the same one.
        QString bin = qEnvironmentVariable("VARNOK_TEST_BIN");
        // Without the variable, the running test program's own folder is used.
        if (bin.isEmpty()) {
            bin = QCoreApplication::applicationDirPath();
        }
        // A missing library fails here, with the folder in the message, instead of later as a load
        // error.
        ASSERT_TRUE(QFileInfo::exists(bin + QStringLiteral("/libVarnok.so"))) << bin.toStdString();
        const QString registry = registryDir.filePath(QStringLiteral("components.reg"));
        QFile file(registry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One line maps the class name used in the form data to the library path.
        file.write(QStringLiteral("Varnok.Idec_driver=%1/libVarnok.so\n").arg(bin).toUtf8());
        file.close();
        loader = std::make_unique<ComponentLoader>(registry);
    }

    void TearDown() override {
        form.reset();
        loader.reset();
        if (master >= 0) {
            ::close(master);
        }
        // Cleared so the next test sets COM1 afresh, or leaves it unset.
        qunsetenv("VARNOK_COM1");
    }

    // COM1 becomes the slave end of a fresh pseudo-terminal; the test keeps only the master end.
    void openLine() {
        int slave = -1;
        char name[256] = {};
        // The slave is put into raw mode so the control's bytes pass through unchanged. It is then
        // closed, and the control opens it again by name.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        ::close(slave);
        // A non-blocking master makes reads return at once when nothing waits; readFrame and
        // lineState rely on this.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // The slave's path, for example /dev/pts/5, becomes what COM1 names for the window's
        // control.
        qputenv("VARNOK_COM1", name);
    }

    void createForm(const QByteArray& formData = dravik::savedFormData()) {
        form = std::make_unique<dravik::Form1>(*loader, formData);
        ASSERT_TRUE(form->loaded()) << form->loadError().toStdString();
        // The end callback only counts calls, so a test can see END reach it without the program
        // ending.
        form->setEndProgram([this] { ++endCalls; });
        form->show();
    }

    void startOnLine() {
        // The pseudo-terminal is made before the window, so COM1 already names it when start runs.
        openLine();
        createForm();
        form->start();
    }

    template <typename T> T* child(const char* name) const {
        // A missing widget is reported with its name, and nullptr is returned.
        T* widget = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString text(const char* name) const { return child<QLabel>(name)->text(); }
    QStringList valueTexts() const {
        QStringList texts;
        // Indices 0 to 9 are the D0 to D9 column and 10 to 19 the D10 to D19 column.
        for (int index = 0; index < 20; ++index) {
            texts << form->label1(index)->text();
        }
        return texts;
    }
    void click(const char* name) { QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton); }

    // The next frame the window sends: everything up to and including a CR.
    QByteArray readFrame(int timeoutMs = 3000) {
        QByteArray bytes;
        waitFor(
            [&] {
                char buffer[512];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) {
                    bytes.append(buffer, static_cast<int>(n));
                }
                return bytes.endsWith('\r');
            },
            timeoutMs);
        return bytes;
    }
    void answer(const QByteArray& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), static_cast<size_t>(bytes.size())), bytes.size());
    }
    // Answers continuous reads until another frame comes; returns that frame.
    QByteArray frameAfterContinuousReads() {
        // Each continuous read of D10 to D19 is answered with fresh values so the control can go
        // on to its next request. The first other frame is returned; an empty array comes back
        // after 20 such reads, or the partial bytes when a read times out.
        for (int round = 0; round < 20; ++round) {
            const QByteArray next = readFrame();
            if (next != kReadD10to19) {
                return next;
            }
            answer(readReply(valuesFrom(round)));
        }
        return {};
    }
    // The master's read result once everything waiting is drained: EAGAIN while the port is open, EIO once
    // the window has closed it.
    int lineState() {
        char buffer[512];
        ssize_t n = 0;
        // Draining first makes the final read fail for the line's state, not because data was
        // still waiting.
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
        }
        return n == 0 ? 0 : errno;
    }

    QTemporaryDir registryDir;
    std::unique_ptr<ComponentLoader> loader;
    std::unique_ptr<dravik::Form1> form;
    int master = -1;
    int endCalls = 0;
};

int px(int twips, int dpi) {
    // Twips to pixels at 1440 twips per inch, rounded: 11205 twips at 96 dpi is 747 pixels.
    return static_cast<int>(std::lround(twips * dpi / 1440.0));
}

TEST_F(Form1Test, WindowHasItsControlsAtTheirPlaces) {
    createForm();
    // Horizontal and vertical DPI are taken apart, so the expected places match the window's own
    // scaling.
    const int dx = form->logicalDpiX();
    const int dy = form->logicalDpiY();
    auto rect = [&](int x, int y, int w, int h) { return QRect(px(x, dx), px(y, dy), px(w, dx), px(h, dy)); };

    EXPECT_EQ(form->windowTitle(), "Communication test program");
    EXPECT_EQ(form->size(), QSize(px(11205, dx), px(7395, dy)));

    struct Item {
        const char* name;
        QString text;
        QRect place;
    };
    const std::vector<Item> buttons = {
        {"SET", "SET Q5", rect(3840, 720, 1335, 735)},
        {"RST", "RST Q5", rect(3840, 1680, 1335, 735)},
        {"Command1", "END", rect(3840, 2640, 1335, 735)},
        {"READDR", "Read DR 0-9", rect(6240, 720, 1455, 735)},
        {"Send", "Send to DR 15", rect(3600, 4440, 1815, 615)},
    };
    const std::vector<Item> labels = {
        {"VAL_DR15", "0", rect(480, 4560, 2175, 375)},
        {"Label2", "Reply on drive out command", rect(360, 6000, 2535, 375)},
        {"Lbl_Reply", "", rect(3240, 6000, 7815, 375)},
        {"Label3", "Reply on cont. read command", rect(360, 6720, 2535, 375)},
        {"Lbl_CRead_Reply", "", rect(3240, 6720, 7935, 375)},
    };
    // Resizing the window moves nothing.
    for (QSize size : {form->size(), QSize(300, 200), QSize(1400, 900)}) {
        // Both a size smaller and one larger than the design size are tried.
        form->resize(size);
        for (const Item& item : buttons) {
            EXPECT_EQ(child<QPushButton>(item.name)->text(), item.text) << item.name;
            EXPECT_EQ(child<QPushButton>(item.name)->geometry(), item.place) << item.name;
        }
        for (const Item& item : labels) {
            EXPECT_EQ(text(item.name), item.text) << item.name;
            EXPECT_EQ(child<QLabel>(item.name)->geometry(), item.place) << item.name;
        }
        EXPECT_EQ(child<QScrollBar>("HScroll1")->geometry(), rect(480, 3960, 5055, 375));
    }

    // The control's face holds a label of the same name; the window's own are its direct children.
    const QList<QLabel*> values =
        form->findChildren<QLabel*>(QStringLiteral("Label1"), Qt::FindDirectChildrenOnly);
    // Exactly twenty direct children named Label1; the face's own Label1 sits deeper and is not
    // counted.
    ASSERT_EQ(values.size(), 20);
    for (int index = 0; index < 20; ++index) {
        QLabel* label = form->label1(index);
        ASSERT_TRUE(values.contains(label));
        EXPECT_EQ(label->property("index").toInt(), index);
        // Before any read, every index shows two digits, "DR00=" to "DR19=".
        EXPECT_EQ(label->text(), QStringLiteral("DR%1=").arg(index, 2, 10, QLatin1Char('0')));
        const int x = index < 10 ? 6240 : 8760;
        // Two columns of ten rows, 360 twips apart: index 13 sits at x 8760, y 1800 + 360 * 3 =
        // 2880.
        EXPECT_EQ(label->geometry(), rect(x, 1800 + 360 * (index % 10), 1695, 255)) << index;
    }

    const QFont font = child<QLabel>("VAL_DR15")->font();
    EXPECT_TRUE(font.bold());
    EXPECT_EQ(font.pointSize(), 18);
    EXPECT_EQ(font.family(), form->font().family());
    // Compared as a real size, which pointSize alone would round.
    EXPECT_EQ(form->font().pointSizeF(), 8.25);

    auto* scroll = child<QScrollBar>("HScroll1");
    EXPECT_EQ(scroll->orientation(), Qt::Horizontal);
    EXPECT_EQ(scroll->minimum(), 0);
    EXPECT_EQ(scroll->maximum(), 32767);
    EXPECT_EQ(scroll->singleStep(), 1);
    EXPECT_EQ(scroll->pageStep(), 100);
    EXPECT_EQ(scroll->value(), 0);

    // The timers run only once the start step has run.
    auto* timer1 = form->findChild<QTimer*>(QStringLiteral("Timer1"));
    auto* timer2 = form->findChild<QTimer*>(QStringLiteral("Timer2"));
    ASSERT_NE(timer1, nullptr);
    ASSERT_NE(timer2, nullptr);
    EXPECT_EQ(timer1->interval(), 10);
    EXPECT_EQ(timer2->interval(), 20);
    EXPECT_FALSE(timer1->isActive());
    EXPECT_FALSE(timer2->isActive());

    // The face is found by the instance name and must be the very widget the control reports.
    QWidget* face = form->findChild<QWidget*>(QStringLiteral("Idec_driver1"));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face, form->control()->Widget());
    EXPECT_EQ(face->geometry(), rect(1080, 840, 1695, 2250));
}

TEST_F(Form1Test, ControlIsRestoredFromTheFormData) {
    platform::FormData shipped;
    platform::FormDataError error;
    // The shipped form data is parsed on its own first, so the restore below is checked against
    // what it really holds: one control that saves only its Caption.
    ASSERT_TRUE(platform::parseFormData(dravik::savedFormData(), &shipped, &error))
        << error.message().toStdString();
    EXPECT_EQ(shipped.windowName, "Form1");
    ASSERT_EQ(shipped.controls.size(), 1);
    EXPECT_EQ(shipped.controls[0].className, "Varnok.Idec_driver");
    EXPECT_EQ(shipped.controls[0].name, "Idec_driver1");
    ASSERT_EQ(shipped.controls[0].values.size(), 1);
    EXPECT_EQ(shipped.controls[0].values[0].first, "Caption");
    EXPECT_EQ(shipped.controls[0].values[0].second, QVariant(QStringLiteral("Idec")));

    struct Case {
        QByteArray formData;
        QString caption;
        QString beep;
    };
    const std::vector<Case> cases = {
        {dravik::savedFormData(), "Idec", "true"},
        // Without saved values the control takes its defaults: the caption is the instance name.
        {"varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\nend\n", "Idec_driver1", "true"},
        {"varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\n  Caption = text \"PLC 2\"\n"
         "  BeepEnabled = bool False\nend\n",
         "PLC 2", "false"},
    };
    for (const Case& c : cases) {
        createForm(c.formData);
        for (auto [dispId, expected] :
             {std::pair{dispid::Caption, c.caption}, std::pair{dispid::Beepenabled, c.beep}}) {
            QVariantList args;
            QVariant result;
            DispatchError failure;
            ASSERT_TRUE(form->control()->Invoke(dispId, InvokeKind::PropertyGet, args, &result, &failure));
            EXPECT_EQ(result.toString(), expected) << c.formData.toStdString();
        }
        // The window goes before the next case creates another one with the same control name.
        form.reset();
    }
}

TEST_F(Form1Test, FormDataThatCannotBeUsedLeaveAWindowWithoutControl) {
    // Each case pairs the form data with text that must appear in the load error. That text is the
    // line of the bad value, the instance name expected, the unknown class, or an error number.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {"varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\n  Caption = float 1\nend\n",
         "line 3"},
        {"varnok-form 1 Form1\ncontrol Varnok.Idec_driver Other\nend\n", "Idec_driver1"},
        {"varnok-form 1 Form1\ncontrol Varnok.Nothing Idec_driver1\nend\n", "Varnok.Nothing"},
        // A stored OverTime that is not a number fails the restore.
        {"varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\n  OverTime = text \"abc\"\nend\n",
         "error 13"},
    };
    for (const auto& [formData, reason] : cases) {
        // One window per case, on the stack, released at the end of each pass.
        dravik::Form1 window(*loader, formData);
        EXPECT_FALSE(window.loaded());
        EXPECT_TRUE(window.loadError().contains(reason)) << window.loadError().toStdString();
        window.start(); // does nothing without a control
        EXPECT_EQ(window.control(), nullptr);
    }
}

TEST_F(Form1Test, ContinuousReadShowsD10ToD19) {
    startOnLine();
    // The first request after start is the continuous read of D10 to D19, with nothing clicked.
    ASSERT_EQ(readFrame(), kReadD10to19);
    const QStringList before = valueTexts();
    EXPECT_EQ(before[10], "DR10=");
    EXPECT_EQ(before[19], "DR19=");

    // Values span 16 bits; 32768 and 65535 must show as plain decimals with no sign.
    const std::vector<int> values = {0, 1, 9, 1234, 32767, 32768, 65535, 100, 4660, 10};
    answer(readReply(values));
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_CRead_Reply").isEmpty(); }));
    // The reply line holds the request's name, "0", "D", the result (0 here) and the
    // fifty-character PLC_DATA.
    EXPECT_EQ(text("Lbl_CRead_Reply"), "Read_DR10-19 / 0 / D / 0 / " + plcData(values));
    const QStringList after = valueTexts();
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(after[10 + k], QStringLiteral("DR%1= %2").arg(10 + k).arg(values[static_cast<size_t>(k)]));
        EXPECT_EQ(after[k], before[k]); // D0 to D9 untouched
    }
    // The continuous read writes only Lbl_CRead_Reply; Lbl_Reply stays for clicked commands.
    EXPECT_EQ(text("Lbl_Reply"), "");

    // The read goes on by itself.
    EXPECT_EQ(readFrame(), kReadD10to19);
}

TEST_F(Form1Test, ReadDR0to9ShowsOneDigitIndicesAndAFailureKeepsTheValues) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    click("READDR");
    // The click only queues the command. The continuous read in flight must be answered before the
    // read of D0 to D9 goes out.
    EXPECT_EQ(form->pendingCommand(), dravik::Form1::ReadD0to9);
    answer(readReply(valuesFrom(7)));
    ASSERT_EQ(readFrame(), kReadD0to9);
    EXPECT_EQ(form->label1(0)->text(), "DR00="); // two digits until the first read of D0 to D9 succeeds
    EXPECT_EQ(form->label1(9)->text(), "DR09=");

    const std::vector<int> values = {5, 0, 65535, 1234, 7, 8, 9, 10, 11, 12};
    answer(readReply(values));
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_Reply").isEmpty(); }));
    EXPECT_EQ(text("Lbl_Reply"), "Read_DR0-9 / 0 / D / 0 / " + plcData(values));
    QStringList expected;
    for (int k = 0; k < 10; ++k) {
        expected << QStringLiteral("DR%1= %2").arg(k).arg(values[static_cast<size_t>(k)]);
    }
    EXPECT_EQ(valueTexts().mid(0, 10), expected);
    // Once a read of D0 to D9 succeeds, the index loses its padding: "DR3= 1234", not "DR03=".
    EXPECT_EQ(form->label1(3)->text(), "DR3= 1234");

    // A failed read of D0 to D9: its line on Lbl_Reply, the values stay.
    click("READDR");
    // Continuous reads may go out before the clicked request, so they are answered until it
    // appears.
    ASSERT_EQ(frameAfterContinuousReads(), kReadD0to9);
    // D10 to D19 are taken only now, because each answer just given changed them.
    const QStringList high = valueTexts().mid(10);
    answer(badCheckReply(valuesFrom(3)));
    ASSERT_TRUE(waitFor([&] { return text("Lbl_Reply").startsWith("Read_DR0-9 / 0 / D / 27"); }));
    // This reply shows 27 as its result and -1 right-aligned in five characters as its data.
    EXPECT_EQ(text("Lbl_Reply"), "Read_DR0-9 / 0 / D / 27 /    -1");
    EXPECT_TRUE(text("Lbl_Reply").endsWith(" / " + QString(kNoData)));
    // The failure leaves both columns as they were.
    EXPECT_EQ(valueTexts().mid(0, 10), expected);
    EXPECT_EQ(valueTexts().mid(10), high);
}

TEST_F(Form1Test, FailedContinuousReadKeepsTheValues) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    answer(readReply(valuesFrom(42)));
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_CRead_Reply").isEmpty(); }));
    const QStringList shown = valueTexts();

    ASSERT_EQ(readFrame(), kReadD10to19);
    answer(badCheckReply(valuesFrom(99)));
    ASSERT_TRUE(waitFor([&] { return text("Lbl_CRead_Reply").contains(" / 27 / "); }));
    // The same failed reply on the continuous read shows the same 27 and -1, now on
    // Lbl_CRead_Reply.
    EXPECT_EQ(text("Lbl_CRead_Reply"), "Read_DR10-19 / 0 / D / 27 /    -1");
    EXPECT_EQ(valueTexts(), shown);
    EXPECT_EQ(text("Lbl_Reply"), "");
}

TEST_F(Form1Test, SetThenResetWhileAReadIsInFlightSendsOnlyTheReset) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    // Both clicks land while the read waits for its answer; the command the window reports pending
    // is now the reset.
    click("SET");
    click("RST");
    EXPECT_EQ(form->pendingCommand(), dravik::Form1::ResetQ5);
    answer(readReply(valuesFrom(1)));
    ASSERT_EQ(readFrame(), kResetQ5);
    answer(writeAck());
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_Reply").isEmpty(); }));
    // A write reply carries no data, so the line ends with the separator.
    EXPECT_EQ(text("Lbl_Reply"), "RST_Q / 0 / q / 0 / ");
    // The set never goes out: the continuous read follows.
    EXPECT_EQ(readFrame(), kReadD10to19);
}

TEST_F(Form1Test, AClickTakesThePlaceOfAPendingContinuousRead) {
    openLine();
    createForm();
    auto* timer1 = form->findChild<QTimer*>(QStringLiteral("Timer1"));
    ASSERT_NE(timer1, nullptr);
    form->start();
    timer1->stop(); // hold the slot: Timer2 fills it, nothing issues it yet
    // The wait lets Timer2, every 20 ms, queue the continuous read.
    ASSERT_TRUE(waitFor([&] { return form->pendingCommand() == dravik::Form1::ReadD10to19; }));
    // The click replaces the queued continuous read, so SET goes out first once Timer1 runs again.
    click("SET");
    EXPECT_EQ(form->pendingCommand(), dravik::Form1::SetQ5);
    timer1->start();

    ASSERT_EQ(readFrame(), kSetQ5);
    answer(writeAck());
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_Reply").isEmpty(); }));
    EXPECT_EQ(text("Lbl_Reply"), "SET_Q / 0 / q / 0 / ");
    // Afterwards the continuous read is queued again.
    EXPECT_EQ(readFrame(), kReadD10to19);
}

TEST_F(Form1Test, ScrollBarValueIsWrittenToD15) {
    startOnLine();
    auto* scroll = child<QScrollBar>("HScroll1");
    struct Case {
        QAbstractSlider::SliderAction action;
        QString shown;
        QString data; // the word in the frame: PLC_DATA 00000, 00100, 32767, ...
    };
    // Each action starts from 0. The page step shows 100 and sends 0064, and the maximum shows
    // 32767 and sends 7FFF.
    const std::vector<Case> cases = {
        {QAbstractSlider::SliderToMinimum, "0", "0000"},
        {QAbstractSlider::SliderPageStepAdd, "100", "0064"},
        {QAbstractSlider::SliderToMaximum, "32767", "7FFF"},
        {QAbstractSlider::SliderSingleStepAdd, "1", "0001"},
    };
    for (const Case& c : cases) {
        scroll->setValue(0);
        scroll->triggerAction(c.action);
        EXPECT_EQ(text("VAL_DR15"), c.shown);
        // Cleared so the wait below sees this send's reply and not the one before.
        child<QLabel>("Lbl_Reply")->clear();
        click("Send");
        // The word after "000WD001502" is the scroll value in four hexadecimal digits.
        ASSERT_EQ(frameAfterContinuousReads(), frame("000WD001502" + c.data)) << c.shown.toStdString();
        answer(writeAck());
        ASSERT_TRUE(waitFor([&] { return !text("Lbl_Reply").isEmpty(); }));
        EXPECT_EQ(text("Lbl_Reply"), "SEND / 0 / D / 0 / ");
    }

    // While the thumb is dragged the value label follows it.
    scroll->setSliderDown(true);
    scroll->setSliderPosition(1234);
    EXPECT_EQ(text("VAL_DR15"), "1234");
    scroll->setSliderDown(false);
}

TEST_F(Form1Test, ReadRepliesOfOtherReferencesChangeNothing) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    answer(readReply(valuesFrom(5)));
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_CRead_Reply").isEmpty(); }));
    // Both timers stop, so no continuous read competes with the direct request below.
    form->findChild<QTimer*>(QStringLiteral("Timer1"))->stop();
    form->findChild<QTimer*>(QStringLiteral("Timer2"))->stop();
    // The read that Timer1 may have issued before it stopped gets its answer first.
    const QByteArray inFlight = readFrame(300);
    if (!inFlight.isEmpty()) {
        answer(readReply(valuesFrom(5)));
    }
    // Busy_Flag is read through dispatch. A failed call leaves the result empty, which reads as
    // false.
    auto busy = [&] {
        QVariantList args;
        QVariant result;
        DispatchError failure;
        form->control()->Invoke(dispid::Busy_Flag, InvokeKind::PropertyGet, args, &result, &failure);
        return result.toBool();
    };
    // The direct request is made only once the control is idle.
    ASSERT_TRUE(waitFor([&] { return !busy(); }));
    const QStringList shown = valueTexts();
    const QString readLine = text("Lbl_CRead_Reply");
    const QString replyLine = text("Lbl_Reply");

    // A direct IdecRead under a reference other than the window's, still of ten words from D10, so
    // the same frame as the continuous read goes out.
    QVariantList args{QStringLiteral("Other"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("10"),
                      QStringLiteral("10")};
    DispatchError failure;
    ASSERT_TRUE(form->control()->Invoke(dispid::IdecRead, InvokeKind::Method, args, nullptr, &failure));
    ASSERT_EQ(readFrame(), kReadD10to19);
    answer(readReply(valuesFrom(20000)));
    ASSERT_TRUE(waitFor([&] { return !busy(); }));
    // The window ignores a reply to another reference: the values and both reply lines stay as
    // captured.
    EXPECT_EQ(valueTexts(), shown);
    EXPECT_EQ(text("Lbl_CRead_Reply"), readLine);
    EXPECT_EQ(text("Lbl_Reply"), replyLine);
}

TEST_F(Form1Test, MissingPortShowsSendFailureThenTimeoutAndGoesOn) {
    QTemporaryDir nowhere;
    // COM1 names a path inside an empty temporary folder, so opening it fails each time.
    qputenv("VARNOK_COM1", nowhere.filePath(QStringLiteral("no-such-device")).toLocal8Bit());
    createForm();
    form->start();
    // Each cycle shows two lines: the send failure at once on Lbl_Reply, with empty fields and 16,
    // and later the timeout with 29 on Lbl_CRead_Reply.
    const QString sendFailed = "Read_DR10-19 /  /  / 16 / ";
    const QString timedOut = "Read_DR10-19 / 0 / D / 29 /    -1";
    ASSERT_TRUE(waitFor([&] { return text("Lbl_Reply") == sendFailed; }));
    EXPECT_EQ(text("Lbl_CRead_Reply"), ""); // the timeout comes later
    ASSERT_TRUE(waitFor([&] { return text("Lbl_CRead_Reply") == timedOut; }));
    // The cycle repeats.
    child<QLabel>("Lbl_Reply")->clear();
    // Clearing both labels shows that the second pair is newly written.
    child<QLabel>("Lbl_CRead_Reply")->clear();
    ASSERT_TRUE(waitFor([&] { return text("Lbl_Reply") == sendFailed; }));
    ASSERT_TRUE(waitFor([&] { return text("Lbl_CRead_Reply") == timedOut; }));
    // No value ever arrived, so D10 still shows its bare label.
    EXPECT_EQ(form->label1(10)->text(), "DR10=");
}

TEST_F(Form1Test, ClosingTheWindowClosesThePort) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    answer(readReply(valuesFrom(8)));
    ASSERT_TRUE(waitFor([&] { return !text("Lbl_CRead_Reply").isEmpty(); }));
    EXPECT_EQ(lineState(), EAGAIN); // the port is open
    // Closing the window stops both timers and lets go of the port.
    EXPECT_TRUE(form->close());
    EXPECT_EQ(lineState(), EIO); // nobody holds the line any more
    EXPECT_FALSE(form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
    EXPECT_FALSE(form->findChild<QTimer*>(QStringLiteral("Timer2"))->isActive());
    // Closing is not END: the end callback is not called.
    EXPECT_EQ(endCalls, 0);
}

TEST_F(Form1Test, EndStopsAtOnceWithoutClosingThePort) {
    startOnLine();
    ASSERT_EQ(readFrame(), kReadD10to19);
    // END calls the end callback at once and stops both timers, but the port stays open.
    click("Command1");
    EXPECT_EQ(endCalls, 1);
    EXPECT_FALSE(form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
    EXPECT_FALSE(form->findChild<QTimer*>(QStringLiteral("Timer2"))->isActive());
    EXPECT_EQ(lineState(), EAGAIN); // the port is still open
    // The program then goes away; releasing the control with a request in flight is safe.
    answer(readReply(valuesFrom(1)));
    form.reset();
    waitFor([] { return false; }, 50);
}

} // namespace
