// The control's properties through the host's form data: what a fresh control saves, the defaults of
// missing keys, the restore of OverTime into the reply timer, and read failures that stop the restore.
#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "core/varnok_error.h"
#include "platform/form_data.h"
#include "recording_host.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace varnok;
using namespace varnok::platform;
using varnok::test::RecordingHost;

namespace {

// Reads form data text into a new control; `error` gets the number of a failed restore (0 when none).
std::unique_ptr<Idec_driver> restore(RecordingHost& host, const QByteArray& formText, int* error) {
    // Parses the form text, builds a control directly with no library or factory, and applies the
    // first control's values. A VarnokError thrown while reading stops the restore; its number
    // goes to error, and the half-restored control is still returned for inspection.
    FormData form;
    FormDataError formError;
    EXPECT_TRUE(parseFormData(formText, &form, &formError)) << formError.message().toStdString();
    auto control = std::make_unique<Idec_driver>(&host);
    FormPropertyBag bag(form.controls[0]);
    *error = 0;
    try {
        control->ReadProperties(bag);
    } catch (const VarnokError& e) {
        *error = e.number();
    }
    return control;
}

// Wraps value lines, each ending in a newline, in a form header, a single control line and the
// closing end.
QByteArray formWith(const QByteArray& values) {
    return "varnok-form 1 Form1\ncontrol Varnok.Idec_driver Idec_driver1\n" + values + "end\n";
}

} // namespace

TEST(Persistence, AFreshControlSavesOnlyItsDesignCaption) {
    RecordingHost host;
    Idec_driver control(&host);
    FormData form{"Form1", {ControlData{"Varnok.Idec_driver", "Idec_driver1", {}}}};
    FormPropertyBag bag(form.controls[0]);
    // A fresh control writes only its design caption, in the exact text format shown.
    control.WriteProperties(bag);
    EXPECT_EQ(writeFormData(form), "varnok-form 1 Form1\n"
                                   "control Varnok.Idec_driver Idec_driver1\n"
                                   "    Caption = text \"Idec\"\n"
                                   "end\n");
}

TEST(Persistence, MissingKeysGiveTheDefaults) {
    RecordingHost host;
    host.displayName = QStringLiteral("Idec_driver7");
    int error = -1;
    // An empty body: every key is missing, and the caption falls back to the host's display name.
    auto control = restore(host, formWith(""), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(control->Caption(), "Idec_driver7");
    EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(control->Settings(), "9600,e,7,1");
    EXPECT_TRUE(control->Beepenabled());
    EXPECT_EQ(control->CommPort(), COM1);
    EXPECT_EQ(control->OverTime(), "500");
    // The reply timer's interval follows the default OverTime of 500 ms.
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*control).interval(), 500);
}

TEST(Persistence, SavedValuesComeBackInANewInstance) {
    RecordingHost host;
    Idec_driver original(&host);
    // Quotes and a newline in the caption must survive being written as text and parsed back.
    original.setCaption(QStringLiteral("Press \"A\"\n"));
    original.setEnabled(false);
    original.setSettings(QStringLiteral("2400,N,8,2"));
    original.setBeepenabled(false);
    original.setCommPort(COM4);
    original.setOverTime(QStringLiteral("1234"));
    FormData form{"Form1", {ControlData{"Varnok.Idec_driver", "Idec_driver1", {}}}};
    FormPropertyBag bag(form.controls[0]);
    original.WriteProperties(bag);

    int error = -1;
    auto copy = restore(host, writeFormData(form), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(copy->Caption(), original.Caption());
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_EQ(copy->Settings(), "2400,N,8,2");
    EXPECT_FALSE(copy->Beepenabled());
    EXPECT_EQ(copy->CommPort(), COM4);
    EXPECT_EQ(copy->OverTime(), "1234");
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*copy).interval(), 1234);
}

TEST(Persistence, StoredOverTimeBecomesTheReplyTimersInterval) {
    struct Case {
        QByteArray stored;
        int interval;
    };
    // Integers from 1 to 65535 are kept. Zero, negatives and 70000 give 500, "2.5" gives 2, and
    // surrounding spaces are ignored.
    const QList<Case> cases = {
        {"int16 70", 70},     {"text \"70\"", 70},   {"int32 65535", 65535}, {"int16 1", 1},
        {"int16 0", 500},     {"int16 -5", 500},     {"int32 70000", 500},   {"text \"2.5\"", 2},
        {"text \"-5\"", 500}, {"text \" 80 \"", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        RecordingHost host;
        int error = -1;
        auto control = restore(host, formWith("OverTime = " + c.stored + "\n"), &error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(IdecDriverInternals::overTimeValue(*control), c.interval);
        EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*control).interval(), c.interval);
        // Restoring OverTime raises no change notice.
        EXPECT_EQ(host.count("changed OverTime"), 0);
    }
}

TEST(Persistence, AValueThatCannotBeAppliedStopsTheRestore) {
    // OverTime that is not a number: a type mismatch; the value stays as initialised.
    {
        RecordingHost host;
        int error = -1;
        // Keys are applied in order: Caption is set before OverTime fails with a type mismatch.
        auto control =
            restore(host, formWith("Caption = text \"First\"\nOverTime = text \"12ab\"\n"), &error);
        EXPECT_EQ(error, kErrTypeMismatch);
        EXPECT_EQ(control->Caption(), "First");
        EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*control).interval(), 500);
    }
    // A settings text the serial component refuses: the keys after it are not applied.
    {
        RecordingHost host;
        int error = -1;
        // The refused Settings stops the restore, so BeepEnabled, CommPort and OverTime after it
        // keep their initial values.
        auto control =
            restore(host,
                    formWith("Caption = text \"First\"\nSettings = text \"fast\"\n"
                             "BeepEnabled = bool False\nCommPort = int32 2\nOverTime = int16 70\n"),
                    &error);
        EXPECT_NE(error, 0);
        EXPECT_EQ(control->Caption(), "First");
        EXPECT_TRUE(control->Beepenabled());
        EXPECT_EQ(control->CommPort(), COM1);
        EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*control).interval(), 500);
        EXPECT_EQ(host.count("changed BeepEnabled"), 1); // from the initialise only
    }
}
