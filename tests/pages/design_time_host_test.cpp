// The design-time side as a host sees it: the pages created by class name from the loaded control library
// and working on a real control, and the designer window opening, editing and saving a form.

#include "designer/designer_window.h"
#include "platform/component_loader.h"
#include "platform/form_data.h"
#include "platform/program_host.h"
#include "platform/property_page.h"
#include "recording_host.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace varnok::platform;
using varnok::designer::DesignerWindow;
using varnok::designer::PlacedControl;

namespace {

// Every test finds the library next to the test program, whatever the user's component registry says.
class DesignTime : public ::testing::Test {
protected:
    // The registry variable names a file in the temporary directory that nothing writes. The
    // directory's validity is asserted first, because the path depends on it.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        qputenv("VARNOK_REGISTRY", QFile::encodeName(dir_.filePath(QStringLiteral("none.reg"))));
    }
    // Unsetting the variable keeps it from reaching later tests in the same process.
    void TearDown() override { qunsetenv("VARNOK_REGISTRY"); }

    // The path is returned even when opening fails, since EXPECT only records the failure. The
    // file closes when `file` leaves scope, so its content is written before the caller uses the
    // path.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QTemporaryDir dir_;
};

// Looks up the dispatch id by name and invokes a property get with no arguments. When that fails,
// the test records the error description and still returns `result`.
QVariant get(IDispatch* object, const char* name) {
    QVariantList args;
    QVariant result;
    DispatchError error;
    EXPECT_TRUE(object->Invoke(object->GetIDOfName(QString::fromLatin1(name)), InvokeKind::PropertyGet, args,
                               &result, &error))
        << name << ": " << error.description.toStdString();
    return result;
}

// Asks the loader for the class object under the page-factory interface and casts it. When nothing
// comes back, the loader's error text is reported and nullptr is returned, so the caller's ASSERT
// stops the test.
IPropertyPage* createPage(ComponentLoader& loader, const char* className) {
    QString error;
    auto* factory = static_cast<IPropertyPageFactory*>(
        loader.classObject(QString::fromLatin1(className), kPropertyPageFactoryInterface, &error));
    EXPECT_NE(factory, nullptr) << error.toStdString();
    return factory ? factory->CreatePage(nullptr) : nullptr;
}

// A form of two controls, each block closed by "end". The first sets its caption, settings, port
// and place, and the second only its place. Left and Top are form units, which the surface turns
// into pixels with toPixels.
const QByteArray kTwoControls = "varnok-form 1 Form1\n"
                                "control Varnok.Idec_driver Idec_driver1\n"
                                "    Caption = text \"Line A\"\n"
                                "    Settings = text \"19200,o,8,2\"\n"
                                "    CommPort = int32 2\n"
                                "    Left = int32 480\n"
                                "    Top = int32 360\n"
                                "end\n"
                                "control Varnok.Idec_driver Idec_driver2\n"
                                "    Left = int32 2640\n"
                                "    Top = int32 360\n"
                                "end\n";

} // namespace

TEST_F(DesignTime, ThePagesAreCreatedByClassNameAndEditARealControl) {
    ComponentLoader loader;
    ProgramHost host(QStringLiteral("Idec_driver1"), false);
    QString error;
    IControl* control = loader.createControl(QStringLiteral("Varnok.Idec_driver"), &host, nullptr, &error);
    ASSERT_NE(control, nullptr) << error.toStdString();

    IPropertyPage* port = createPage(loader, "Varnok.ONCPort");
    IPropertyPage* general = createPage(loader, "Varnok.ONCGeneral");
    ASSERT_NE(port, nullptr);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(port->Caption(), QStringLiteral("Port Settings"));
    EXPECT_EQ(general->Caption(), QStringLiteral("General"));

    DispatchError failure;
    // Each page is bound to the control before its widgets are read, since the combos and caption
    // field show that control's values.
    ASSERT_TRUE(port->SetObjects({control}, &failure));
    ASSERT_TRUE(general->SetObjects({control}, &failure));
    auto* combo1 = port->Widget()->findChild<QComboBox*>(QStringLiteral("Combo1"));
    auto* combo4 = port->Widget()->findChild<QComboBox*>(QStringLiteral("Combo4"));
    ASSERT_NE(combo1, nullptr);
    ASSERT_NE(combo4, nullptr);
    // A new control: COM1 with "9600,e,7,1".
    EXPECT_EQ(combo1->currentText(), QStringLiteral("COM1"));
    EXPECT_EQ(combo4->currentText(), QStringLiteral("Even"));
    // One step down in each combo; after Apply, the control reports CommPort 1 and parity O in
    // place of e.
    QTest::keyClick(combo1, Qt::Key_Down);
    QTest::keyClick(combo4, Qt::Key_Down);
    // The edit marks the page as changed, and only Apply writes the values to the control.
    EXPECT_TRUE(port->IsChanged());
    ASSERT_TRUE(port->Apply(&failure)) << failure.description.toStdString();
    EXPECT_EQ(get(control, "CommPort").toInt(), 1);
    EXPECT_EQ(get(control, "Settings").toString(), QStringLiteral("9600,O,7,1"));

    auto* caption = general->Widget()->findChild<QLineEdit*>(QStringLiteral("txtCaption"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QStringLiteral("Idec"));
    caption->setText(QStringLiteral("Boiler"));
    EXPECT_TRUE(general->IsChanged());
    ASSERT_TRUE(general->Apply(&failure));
    EXPECT_EQ(get(control, "Caption").toString(), QStringLiteral("Boiler"));

    // A page that lives keeps the library loaded, after the control has gone.
    QPointer<QWidget> face = control->Widget();
    control->Release();
    general->Release();
    ASSERT_TRUE(varnok::test::waitFor([&] { return face.isNull(); }));
    // Gets the library that holds the page class, to ask whether it can be unloaded.
    const LoadedLibrary* library = loader.load(loader.libraryFor(QStringLiteral("Varnok.ONCPort")));
    ASSERT_NE(library, nullptr);
    // kFalse while the port page still lives, and kOk only after its Release.
    EXPECT_EQ(library->canUnloadNow(), kFalse);
    port->Release();
    EXPECT_TRUE(varnok::test::waitFor([&] { return library->canUnloadNow() == kOk; }));
}

TEST_F(DesignTime, APageClassIsNoControlFactory) {
    ComponentLoader loader;
    QString error;
    // The page class is asked for the control-factory interface, which it does not give, and the
    // error text names the interface.
    EXPECT_EQ(loader.classObject(QStringLiteral("Varnok.ONCPort"), kClassFactoryInterface, &error), nullptr);
    EXPECT_TRUE(error.contains(QStringLiteral("interface"))) << error.toStdString();
}

TEST_F(DesignTime, TheDesignerShowsASavedFormAtItsPlacesWithoutRunning) {
    const QString path = writeFile(QStringLiteral("two.frm"), kTwoControls);
    DesignerWindow window;
    QStringList messages;
    window.setMessageHandler([&](const QString&, const QString& text) { messages << text; });
    ASSERT_TRUE(window.openForm(path));
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    const QList<PlacedControl*> controls = window.surface()->controls();
    ASSERT_EQ(controls.size(), 2);
    EXPECT_EQ(controls[0]->data.name, QStringLiteral("Idec_driver1"));
    // Each placed widget sits at its saved Left and Top converted by the surface's toPixels.
    EXPECT_EQ(controls[0]->control->Widget()->pos(), window.surface()->toPixels(QPoint(480, 360)));
    EXPECT_EQ(controls[1]->control->Widget()->pos(), window.surface()->toPixels(QPoint(2640, 360)));
    EXPECT_EQ(get(controls[0]->control, "Caption").toString(), QStringLiteral("Line A"));
    EXPECT_EQ(get(controls[0]->control, "CommPort").toInt(), 2);
    // Saved data without a caption give the instance's name.
    EXPECT_EQ(get(controls[1]->control, "Caption").toString(), QStringLiteral("Idec_driver2"));
    // The designer's host reports design mode, not user mode, so the opened controls do not run.
    EXPECT_EQ(controls[0]->host->UserMode(), std::optional<bool>(false));
    // Opening a form alone does not mark it modified.
    EXPECT_FALSE(window.isModified());
}

TEST_F(DesignTime, TheDesignerSelectsWithClicksAndControlClicks) {
    const QString path = writeFile(QStringLiteral("two.frm"), kTwoControls);
    DesignerWindow window;
    window.show();
    ASSERT_TRUE(window.openForm(path));
    const QList<PlacedControl*> controls = window.surface()->controls();
    ASSERT_EQ(controls.size(), 2);
    // Clicks go to the surface's selection overlay, not to the controls' widgets.
    auto* overlay = window.surface()->findChild<QWidget*>(QStringLiteral("SelectionOverlay"));
    ASSERT_NE(overlay, nullptr);
    const QPoint first = controls[0]->control->Widget()->geometry().center();
    const QPoint second = controls[1]->control->Widget()->geometry().center();

    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, first);
    EXPECT_EQ(window.surface()->selection(), QList<PlacedControl*>{controls[0]});
    // A Control-click adds a control that is not selected, and removes one that is (next click).
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::ControlModifier, second);
    EXPECT_EQ(window.surface()->selection(), (QList<PlacedControl*>{controls[0], controls[1]}));
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::ControlModifier, first);
    EXPECT_EQ(window.surface()->selection(), QList<PlacedControl*>{controls[1]});
    // A plain click at (600, 400) is expected to clear the selection, so that point must lie
    // outside both controls.
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(600, 400));
    EXPECT_TRUE(window.surface()->selection().isEmpty());
    EXPECT_FALSE(window.isModified());
}

TEST_F(DesignTime, TheDesignerInsertsAControlAndSavesTheFormBack) {
    const QString path = writeFile(QStringLiteral("two.frm"), kTwoControls);
    DesignerWindow window;
    ASSERT_TRUE(window.openForm(path));
    // (-1, -1) gives no place, and the window picks one that overlaps no other control. The name
    // takes the next number after Idec_driver1 and Idec_driver2.
    PlacedControl* added = window.insertControl(QStringLiteral("Varnok.Idec_driver"), QPoint(-1, -1));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->data.name, QStringLiteral("Idec_driver3"));
    EXPECT_TRUE(window.isModified());
    EXPECT_EQ(window.surface()->selection(), QList<PlacedControl*>{added});
    for (PlacedControl* other : window.surface()->controls()) {
        if (other != added) {
            EXPECT_FALSE(
                other->control->Widget()->geometry().intersects(added->control->Widget()->geometry()));
        }
    }
    // A new control keeps the caption it starts with.
    EXPECT_EQ(get(added->control, "Caption").toString(), QStringLiteral("Idec"));

    const QString savedPath = dir_.filePath(QStringLiteral("saved.frm"));
    // Saving clears the modified mark.
    ASSERT_TRUE(window.saveForm(savedPath));
    EXPECT_FALSE(window.isModified());
    QFile saved(savedPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    FormData form;
    FormDataError formError;
    // The saved text is read back through the form parser, so the file must keep its format.
    ASSERT_TRUE(parseFormData(saved.readAll(), &form, &formError)) << formError.message().toStdString();
    EXPECT_EQ(form.windowName, QStringLiteral("Form1"));
    ASSERT_EQ(form.controls.size(), 3);
    EXPECT_EQ(form.controls[0].value(QStringLiteral("Caption")).toString(), QStringLiteral("Line A"));
    // The saved settings keep the text of the opened file, lower case as written.
    EXPECT_EQ(form.controls[0].value(QStringLiteral("Settings")).toString(), QStringLiteral("19200,o,8,2"));
    EXPECT_EQ(form.controls[0].value(QStringLiteral("Left")).toInt(), 480);
    EXPECT_EQ(form.controls[1].value(QStringLiteral("Top")).toInt(), 360);
    EXPECT_EQ(form.controls[2].className, QStringLiteral("Varnok.Idec_driver"));
    EXPECT_EQ(form.controls[2].name, QStringLiteral("Idec_driver3"));
    EXPECT_EQ(form.controls[2].value(QStringLiteral("Caption")).toString(), QStringLiteral("Idec"));
    // The new control's place is saved as its Left and Top.
    EXPECT_EQ(QPoint(form.controls[2].value(QStringLiteral("Left")).toInt(),
                     form.controls[2].value(QStringLiteral("Top")).toInt()),
              added->place);

    // What was saved opens again as it was.
    DesignerWindow again;
    ASSERT_TRUE(again.openForm(savedPath));
    ASSERT_EQ(again.surface()->controls().size(), 3);
    // Reopening puts the third control at the same pixel position.
    EXPECT_EQ(again.surface()->controls()[2]->control->Widget()->pos(), added->control->Widget()->pos());
}

// Each failure below adds exactly one message, so the count shows which step reported.
TEST_F(DesignTime, TheDesignerRefusesWhatItCannotOpenOrCreate) {
    DesignerWindow window;
    QStringList messages;
    window.setMessageHandler([&](const QString&, const QString& text) { messages << text; });

    const QString bad = writeFile(QStringLiteral("bad.frm"), "varnok-form 1 Form1\ncontrol\n");
    EXPECT_FALSE(window.openForm(bad));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.last().contains(QStringLiteral("line 2"))) << messages.last().toStdString();

    EXPECT_FALSE(window.openForm(dir_.filePath(QStringLiteral("missing.frm"))));
    EXPECT_EQ(messages.size(), 2);

    // An unknown class gives nullptr and a message, and the surface stays empty after the failed
    // opens.
    EXPECT_EQ(window.insertControl(QStringLiteral("Varnok.Nothing"), QPoint(240, 240)), nullptr);
    EXPECT_EQ(messages.size(), 3);
    EXPECT_TRUE(window.surface()->controls().isEmpty());

    // A control whose saved settings the control refuses stays on the form, and the user hears of it.
    const QString refused =
        writeFile(QStringLiteral("refused.frm"), "varnok-form 1 Form1\n"
                                                 "control Varnok.Idec_driver Idec_driver1\n"
                                                 "    Settings = text \"fast\"\n"
                                                 "end\n");
    // The form still opens with the control whose settings were refused, and one message names
    // that control.
    EXPECT_TRUE(window.openForm(refused));
    EXPECT_EQ(window.surface()->controls().size(), 1);
    ASSERT_EQ(messages.size(), 4);
    EXPECT_TRUE(messages.last().contains(QStringLiteral("Idec_driver1"))) << messages.last().toStdString();
}
