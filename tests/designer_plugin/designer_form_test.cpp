// The control inside Qt Designer's own form editor: placed on a form from form text, its task menu, its pages
// writing back through the form window (the form marked changed, one Apply one undo step), its About box,
// and the form text Qt Designer writes for it.

#include <varnok/idec_driver.h>

#include <QApplication>
#include <QComboBox>
#include <QDesignerComponents>
#include <QDesignerFormEditorInterface>
#include <QDesignerFormWindowCursorInterface>
#include <QDesignerFormWindowInterface>
#include <QDesignerFormWindowManagerInterface>
#include <QDesignerIntegration>
#include <QDesignerPropertyEditorInterface>
#include <QDesignerTaskMenuExtension>
#include <QDialogButtonBox>
#include <QExtensionManager>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUndoStack>
#include <functional>
#include <gtest/gtest.h>

using namespace varnok;

namespace {

// Two controls, boiler and press, with their captions, plus the customwidget entry naming the
// control's class and global header, which Designer writes back as the last test checks.
const char* const kForm = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Form</class>
 <widget class="QWidget" name="Form">
  <property name="geometry"><rect><x>0</x><y>0</y><width>400</width><height>300</height></rect></property>
  <widget class="varnok::Idec_driver" name="boiler">
   <property name="geometry"><rect><x>20</x><y>20</y><width>113</width><height>150</height></rect></property>
   <property name="Caption"><string>Boiler</string></property>
  </widget>
  <widget class="varnok::Idec_driver" name="press">
   <property name="geometry"><rect><x>200</x><y>20</y><width>113</width><height>150</height></rect></property>
   <property name="Caption"><string>Press</string></property>
  </widget>
 </widget>
 <customwidgets>
  <customwidget>
   <class>varnok::Idec_driver</class>
   <extends>QWidget</extends>
   <header location="global">varnok/idec_driver.h</header>
  </customwidget>
 </customwidgets>
 <resources/>
 <connections/>
</ui>
)";

// Qt Designer's form editor, with the plugins of the build only.
class FormEditor : public ::testing::Test {
protected:
    // Builds one Qt Designer core that every test of the suite shares. The library path holds only
    // the build's plugin folder, so the control comes from the plugin under test.
    static void SetUpTestSuite() {
        QCoreApplication::setLibraryPaths({QStringLiteral(VARNOK_PLUGIN_FOLDER)});
        QDesignerComponents::initializeResources();
        core = QDesignerComponents::createFormEditor(nullptr);
        QDesignerComponents::createTaskMenu(core, core);
        QDesignerComponents::initializePlugins(core);
        core->setPropertyEditor(QDesignerComponents::createPropertyEditor(core, nullptr));
        core->setIntegration(new QDesignerIntegration(core, core));
    }
    // The property editor was created without a parent, so it is deleted by hand before the core.
    static void TearDownTestSuite() {
        delete core->propertyEditor();
        delete core;
        core = nullptr;
    }

    // Each test gets a fresh form window loaded from kForm. The dirty flag and undo history are
    // reset after loading, so that isDirty and the undo count later reflect only what the test
    // does.
    void SetUp() override {
        form = core->formWindowManager()->createFormWindow(nullptr);
        ASSERT_NE(form, nullptr);
        ASSERT_TRUE(form->setContents(QString::fromUtf8(kForm)));
        form->setDirty(false);
        form->commandHistory()->clear();
        boiler = form->mainContainer()->findChild<Idec_driver*>(QStringLiteral("boiler"));
        press = form->mainContainer()->findChild<Idec_driver*>(QStringLiteral("press"));
        ASSERT_NE(boiler, nullptr);
        ASSERT_NE(press, nullptr);
    }
    void TearDown() override { delete form; }

    // Returns the task menu extension found for the control, or nullptr when there is none.
    QDesignerTaskMenuExtension* taskMenu(Idec_driver* control) {
        return qt_extension<QDesignerTaskMenuExtension*>(core->extensionManager(), control);
    }
    // Finds a task menu action by its text, or returns nullptr when the menu or the action is
    // missing.
    QAction* action(Idec_driver* control, const QString& text) {
        QDesignerTaskMenuExtension* menu = taskMenu(control);
        for (QAction* a : menu != nullptr ? menu->taskActions() : QList<QAction*>{}) {
            if (a->text() == text) {
                return a;
            }
        }
        return nullptr;
    }
    // Replaces the form's selection with the given controls, which the Properties pages then apply
    // to.
    void select(const QList<Idec_driver*>& controls) {
        form->clearSelection(false);
        for (Idec_driver* control : controls) {
            form->selectWidget(control, true);
        }
    }

    // Triggers `action` and hands the modal windows it opens, in turn, to `handlers`; each handler closes its
    // window. A handler runs from the event queue, not from the polling timer, so that the timer still polls
    // while a handler waits in a modal window of its own. Returns the number of windows handled.
    int runModal(QAction* action, QList<std::function<void(QWidget*)>> handlers) {
        int handled = 0;
        QTimer poll;
        // last stops one window from being handed out twice while it stays active. When a
        // handler's window closes and an earlier one becomes active again, that earlier window
        // differs from last and goes to the next handler. This is how the third handler of the
        // refused-value test gets the page host back.
        QWidget* last = nullptr;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal != nullptr && modal != last && !handlers.isEmpty()) {
                last = modal;
                ++handled;
                // takeFirst moves the handler into the queued call, so the list already holds the
                // next handler should this one open a modal window of its own.
                QMetaObject::invokeMethod(
                    modal, [modal, handler = handlers.takeFirst()] { handler(modal); }, Qt::QueuedConnection);
            }
        });
        poll.start(10);
        // trigger returns only once the outermost modal window closes, because the timer and the
        // handlers run inside that window's event loop; every window the action opens needs a
        // handler.
        action->trigger();
        return handled;
    }

    static inline QDesignerFormEditorInterface* core = nullptr;
    QDesignerFormWindowInterface* form = nullptr;
    Idec_driver* boiler = nullptr;
    Idec_driver* press = nullptr;
};

// The page host's button of that role.
QPushButton* button(QWidget* host, QDialogButtonBox::StandardButton which) {
    // Returns nullptr when the host has no button box.
    auto* box = host->findChild<QDialogButtonBox*>();
    return box != nullptr ? box->button(which) : nullptr;
}

// Picks item `index` of a page's list with the keyboard, as a user does.
void pick(QWidget* host, const char* list, int index) {
    // Steps one item at a time with Down or Up until the index is reached.
    auto* combo = host->findChild<QComboBox*>(QLatin1String(list));
    ASSERT_NE(combo, nullptr) << list;
    while (combo->currentIndex() < index) {
        QTest::keyClick(combo, Qt::Key_Down);
    }
    while (combo->currentIndex() > index) {
        QTest::keyClick(combo, Qt::Key_Up);
    }
}

void typeCaption(QWidget* host, const QString& text) {
    auto* caption = host->findChild<QLineEdit*>(QStringLiteral("txtCaption"));
    ASSERT_NE(caption, nullptr);
    // Selecting all first makes the typed text replace the caption instead of adding to it.
    caption->selectAll();
    QTest::keyClicks(caption, text);
}

// The menu holds exactly these two actions in this order, and Properties is the action Designer
// takes as the control's preferred edit action.
TEST_F(FormEditor, OffersPropertiesAndAboutInTheTaskMenu) {
    QDesignerTaskMenuExtension* menu = taskMenu(boiler);
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* a : menu->taskActions()) {
        texts << a->text();
    }
    EXPECT_EQ(texts, QStringList({"Properties...", "About..."}));
    ASSERT_NE(menu->preferredEditAction(), nullptr);
    EXPECT_EQ(menu->preferredEditAction()->text(), QStringLiteral("Properties..."));
}

TEST_F(FormEditor, PagesApplyThroughTheFormAsOneUndoStep) {
    select({boiler});
    QString title;
    QStringList tabs;
    // The page host's title is the control's object name followed by "Properties"; Combo1 and
    // Combo2 are the port and speed lists.
    const int handled = runModal(action(boiler, "Properties..."), {[&](QWidget* host) {
                                     title = host->windowTitle();
                                     auto* tabWidget = host->findChild<QTabWidget*>();
                                     for (int i = 0; tabWidget != nullptr && i < tabWidget->count(); ++i) {
                                         tabs << tabWidget->tabText(i);
                                     }
                                     typeCaption(host, QStringLiteral("Boiler 2"));
                                     pick(host, "Combo1", 2); // COM3
                                     pick(host, "Combo2", 0); // 19200
                                     button(host, QDialogButtonBox::Ok)->click();
                                 }});
    ASSERT_EQ(handled, 1);
    EXPECT_EQ(title, QStringLiteral("boiler Properties"));
    EXPECT_EQ(tabs, QStringList({"General", "Port Settings"}));

    EXPECT_EQ(boiler->Caption(), QStringLiteral("Boiler 2"));
    EXPECT_EQ(boiler->CommPort(), Idec_driver::COM3);
    // The applied settings come back with parity "E" in upper case, while the loaded ones keep
    // "e"; undo restores the loaded text exactly.
    EXPECT_EQ(boiler->Settings(), QStringLiteral("19200,E,7,1"));
    EXPECT_EQ(press->Caption(), QStringLiteral("Press"));
    EXPECT_TRUE(form->isDirty());

    // The undo history is checked only after pending events have been processed.
    QCoreApplication::processEvents();
    QUndoStack* history = form->commandHistory();
    ASSERT_EQ(history->count(), 1);
    // The undo text names the control by its object name.
    EXPECT_EQ(history->undoText(), QStringLiteral("Apply the property pages of boiler"));
    history->undo();
    EXPECT_EQ(boiler->Caption(), QStringLiteral("Boiler"));
    EXPECT_EQ(boiler->CommPort(), Idec_driver::COM1);
    EXPECT_EQ(boiler->Settings(), QStringLiteral("9600,e,7,1"));
    history->redo();
    EXPECT_EQ(boiler->Caption(), QStringLiteral("Boiler 2"));
    EXPECT_EQ(boiler->CommPort(), Idec_driver::COM3);
}

// The pages open on press and show its caption, yet OK writes the new caption to both selected
// controls, still as one undo step.
TEST_F(FormEditor, PagesShowTheControlAskedAboutAndApplyToTheWholeSelection) {
    select({boiler, press});
    QString shown;
    runModal(action(press, "Properties..."), {[&](QWidget* host) {
                 shown = host->findChild<QLineEdit*>(QStringLiteral("txtCaption"))->text();
                 typeCaption(host, QStringLiteral("Line 5"));
                 button(host, QDialogButtonBox::Ok)->click();
             }});
    EXPECT_EQ(shown, QStringLiteral("Press"));
    EXPECT_EQ(boiler->Caption(), QStringLiteral("Line 5"));
    EXPECT_EQ(press->Caption(), QStringLiteral("Line 5"));
    QCoreApplication::processEvents();
    EXPECT_EQ(form->commandHistory()->count(), 1);
}

// As the page applies: the port first, then the settings, which the control refuses; what was written before
// the refusal stays, as one undo step.
TEST_F(FormEditor, ARefusedValueIsShownAndWhatCameBeforeItStays) {
    select({boiler});
    QString message;
    const int handled = runModal(action(boiler, "Properties..."),
                                 {[&](QWidget* host) {
                                      // Tab 1 holds the port settings. Combo3 is editable, so the
                                      // data bits are typed into its line edit.
                                      host->findChild<QTabWidget*>()->setCurrentIndex(1);
                                      pick(host, "Combo1", 1); // COM2
                                      auto* dataBits = host->findChild<QComboBox*>(QStringLiteral("Combo3"));
                                      dataBits->lineEdit()->selectAll();
                                      QTest::keyClicks(dataBits->lineEdit(), QStringLiteral("9"));
                                      // Apply leaves the host open. After the error box closes,
                                      // the same host becomes the active modal window again and
                                      // goes to the third handler, which cancels.
                                      button(host, QDialogButtonBox::Apply)->click();
                                  },
                                  [&](QWidget* box) {
                                      if (auto* messageBox = qobject_cast<QMessageBox*>(box)) {
                                          message = messageBox->text();
                                      }
                                      box->close();
                                  },
                                  [&](QWidget* host) { button(host, QDialogButtonBox::Cancel)->click(); }});
    // Three windows: the host, the error box, then the host again.
    EXPECT_EQ(handled, 3);
    EXPECT_TRUE(message.startsWith(QLatin1String("Error 380: "))) << message.toStdString();
    // Cancel does not take back what Apply wrote. COM2 stays, while the refused data bits leave
    // Settings as loaded, and the single undo step takes the port back to COM1.
    EXPECT_EQ(boiler->CommPort(), Idec_driver::COM2);
    EXPECT_EQ(boiler->Settings(), QStringLiteral("9600,e,7,1"));
    QCoreApplication::processEvents();
    QUndoStack* history = form->commandHistory();
    ASSERT_EQ(history->count(), 1);
    history->undo();
    EXPECT_EQ(boiler->CommPort(), Idec_driver::COM1);
}

// The About action opens the control's own About box, found by its object name and version label.
TEST_F(FormEditor, AboutShowsTheControlsAboutBox) {
    QString version;
    const int handled =
        runModal(action(boiler, "About..."), {[&](QWidget* about) {
                     EXPECT_EQ(about->objectName(), QStringLiteral("DlgAbout"));
                     if (auto* label = about->findChild<QLabel*>(QStringLiteral("lbl_Version"))) {
                         version = label->text();
                     }
                     about->close();
                 }});
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(version, QStringLiteral("Version : 1.5.0"));
}

TEST_F(FormEditor, DesignerWritesTheControlWithItsHeaderAndProperties) {
    // The integer 3 set on CommPort is written into the form text as the enumerator COM4.
    form->cursor()->setWidgetProperty(boiler, QStringLiteral("CommPort"), 3);
    form->cursor()->setWidgetProperty(boiler, QStringLiteral("OverTime"), QStringLiteral("900"));
    const QString text = form->contents();
    EXPECT_TRUE(text.contains(QLatin1String(R"(<widget class="varnok::Idec_driver" name="boiler">)")));
    EXPECT_TRUE(text.contains(QLatin1String("<enum>varnok::Idec_driver::COM4</enum>"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String(R"(<header location="global">varnok/idec_driver.h</header>)")));
    // A value the control refuses is not written.
    form->cursor()->setWidgetProperty(boiler, QStringLiteral("OverTime"), QStringLiteral("12abc"));
    EXPECT_EQ(boiler->OverTime(), QStringLiteral("900"));
    EXPECT_TRUE(form->contents().contains(QLatin1String("<string>900</string>")));
}

} // namespace
