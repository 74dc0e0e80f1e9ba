// The About dialog: the version line written at every activation, its frame, and where its elements sit.

#include "pages/dlg_about.h"
#include "pages/page_support.h"
#include "recording_host.h"

#include <varnok/version.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using varnok::pages::DlgAbout;

namespace {

// Sends a WindowActivate event straight to the widget. sendEvent delivers it before returning, so
// the dialog's activation handling runs at once, with no window system and no shown window needed.
void activate(QWidget* window) {
    QEvent event(QEvent::WindowActivate);
    QApplication::sendEvent(window, &event);
}

} // namespace

// The label keeps its design text "Version" until an activation. Resetting it by hand before the
// deactivation and the second activation proves the line is rewritten at each activation, not set
// once.
TEST(DlgAbout, WritesTheLibraryVersionAtEveryActivation) {
    DlgAbout dialog;
    EXPECT_EQ(dialog.versionLabel()->objectName(), QStringLiteral("lbl_Version"));
    EXPECT_EQ(dialog.versionLabel()->text(), QStringLiteral("Version"));
    activate(&dialog);
    EXPECT_EQ(dialog.versionLabel()->text(), QStringLiteral("Version : 1.5.0"));
    // Switching away and back writes the same line again.
    dialog.versionLabel()->setText(QStringLiteral("Version"));
    // Deactivation neither restores nor rewrites the label: the hand-set text is still there
    // afterwards.
    QEvent away(QEvent::WindowDeactivate);
    QApplication::sendEvent(&dialog, &away);
    EXPECT_EQ(dialog.versionLabel()->text(), QStringLiteral("Version"));
    activate(&dialog);
    EXPECT_EQ(dialog.versionLabel()->text(), QStringLiteral("Version : 1.5.0"));
    // versionText() builds the line from the three version macros, so major 1, minor 5 and patch 0
    // give "Version : 1.5.0". The literal expectations above hold only while the macros have those
    // values.
    EXPECT_EQ(DlgAbout::versionText(), QStringLiteral("Version : %1.%2.%3")
                                           .arg(VARNOK_VERSION_MAJOR)
                                           .arg(VARNOK_VERSION_MINOR)
                                           .arg(VARNOK_VERSION_PATCH));
}

// activateWindow only asks the window system to activate the dialog, so the activation event
// arrives later. waitFor gives it that time instead of checking the label straight away.
TEST(DlgAbout, AShownDialogGetsItsVersionWhenTheWindowSystemActivatesIt) {
    QWidget owner;
    owner.show();
    auto* dialog = new DlgAbout(&owner);
    dialog->show();
    dialog->activateWindow();
    EXPECT_TRUE(varnok::test::waitFor(
        [&] { return dialog->versionLabel()->text() == QLatin1String("Version : 1.5.0"); }));
    // The dialog is a child of the owner. Deleting it here detaches it from the owner, so the
    // owner does not delete it again when it goes out of scope.
    delete dialog;

    // Each dialog starts fresh from its design text.
    DlgAbout next(&owner);
    // A second dialog made after the first was activated still shows "Version", so the written
    // line is not shared between instances.
    EXPECT_EQ(next.versionLabel()->text(), QStringLiteral("Version"));
}

TEST(DlgAbout, IsAFixedLightBlueDialogWithOnlyACloseButton) {
    QWidget owner;
    DlgAbout dialog(&owner);
    EXPECT_TRUE(dialog.windowTitle().startsWith(QStringLiteral("About ")));
    // No button widget of any kind is a child, so closing rests on the title bar's close button
    // alone.
    EXPECT_TRUE(dialog.findChildren<QAbstractButton*>().isEmpty());
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(dialog.windowType(), Qt::Dialog);
    // Pixel sizes follow from twips at 15 twips per pixel, which holds only at 96 dpi: 5670 / 15 =
    // 378 and 3405 / 15 = 227. A minimum equal to the maximum means the dialog cannot be resized.
    ASSERT_EQ(dialog.logicalDpiX(), 96);
    EXPECT_EQ(dialog.minimumSize(), QSize(378, 227)); // 5670 x 3405 twips
    EXPECT_EQ(dialog.maximumSize(), QSize(378, 227));
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(0x80, 0x80, 0xFF));
    // Without a window to belong to it still stays out of the task bar.
    DlgAbout alone;
    EXPECT_EQ(alone.windowType(), Qt::Tool);
}

// Escape is sent to the shown dialog and leaves it visible. An explicit close() still hides it, so
// only the key is ignored.
TEST(DlgAbout, EscapeDoesNotCloseIt) {
    QWidget owner;
    owner.show();
    DlgAbout dialog(&owner);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
}

TEST(DlgAbout, ElementsSitAtTheirPlacesAt96Dpi) {
    DlgAbout dialog;
    ASSERT_EQ(dialog.logicalDpiX(), 96);
    struct Place {
        const char* name;
        QPoint at;
        bool bold;
    };
    const Place labels[] = {{"lblTitle", {8, 5}, true},      {"lbl_Version", {8, 32}, true},
                            {"lblOwnership", {8, 48}, true}, {"lblRights", {8, 64}, true},
                            {"lblDesigner", {8, 80}, false}, {"lblMail", {8, 96}, false},
                            {"lblMaker", {48, 128}, true}};
    for (const Place& place : labels) {
        auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(place.name));
        ASSERT_NE(label, nullptr) << place.name;
        EXPECT_EQ(label->pos(), place.at) << place.name;
        EXPECT_FALSE(label->text().isEmpty()) << place.name;
        EXPECT_EQ(label->font().bold(), place.bold) << place.name;
        // Labels do not fill their own background, so the dialog's light blue window colour shows
        // behind each text.
        EXPECT_FALSE(label->autoFillBackground()) << place.name;
    }
    auto* title = dialog.findChild<QLabel*>(QStringLiteral("lblTitle"));
    EXPECT_TRUE(title->font().underline());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(0x80, 0xFF, 0x80));
    auto* maker = dialog.findChild<QLabel*>(QStringLiteral("lblMaker"));
    EXPECT_EQ(maker->palette().color(QPalette::WindowText), QColor(0xFF, 0xFF, 0x80));
    auto* disclaimer = dialog.findChild<QLabel*>(QStringLiteral("lblDisclaimer"));
    ASSERT_NE(disclaimer, nullptr);
    EXPECT_TRUE(disclaimer->wordWrap());
    EXPECT_EQ(disclaimer->geometry(), QRect(8, 168, 361, 63));

    auto* icon = dialog.findChild<QWidget*>(QStringLiteral("picIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->geometry(), QRect(8, 120, 32, 32));
    auto* line = dialog.findChild<QWidget*>(QStringLiteral("linSeparator"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->geometry(), QRect(8, 159, 360, 3));
    auto* frame = dialog.findChild<QWidget*>(QStringLiteral("picFrame"));
    ASSERT_NE(frame, nullptr);
    // The frame has a black background. The picture found inside it is placed relative to the
    // frame, so in dialog coordinates it starts at (240 + 24, 24 + 9) = (264, 33).
    EXPECT_EQ(frame->geometry(), QRect(240, 24, 129, 129));
    EXPECT_EQ(frame->palette().color(QPalette::Window), QColor(Qt::black));
    auto* picture = frame->findChild<QWidget*>(QStringLiteral("picController"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->geometry(), QRect(24, 9, 83, 110));
}

// Every text of the box is set in the one family of its styled texts (Times New Roman or its stand-in), 9
// points; those whose style is not given are plain.
TEST(DlgAbout, AllTextsShareOneFamily) {
    DlgAbout dialog;
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // Eight labels means the seven placed in the previous test plus lblDisclaimer; adding or
    // removing any label breaks this count.
    ASSERT_EQ(labels.size(), 8);
    for (const QLabel* label : labels) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->font().family(), varnok::pages::serifFamily());
        EXPECT_EQ(label->font().pointSizeF(), 9.0);
    }
    for (const char* name : {"lblDesigner", "lblMail", "lblDisclaimer"}) {
        auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_FALSE(label->font().bold()) << name;
        EXPECT_FALSE(label->font().underline()) << name;
    }
}

TEST(DlgAbout, DrawsItsPictures) {
    // The pictures are drawn, not left blank: each holds more than one colour.
    DlgAbout dialog;
    dialog.show();
    // grab renders the widget into a pixmap; showing it first makes the render match what appears
    // on screen.
    const QImage shot = dialog.grab().toImage();
    for (const char* name : {"picIcon", "picController"}) {
        auto* picture = dialog.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(picture, nullptr);
        // mapTo turns each picture's origin into dialog coordinates, adding the frame's offset for
        // picController. The rectangle then selects the same area in the grabbed image.
        const QRect area(picture->mapTo(&dialog, QPoint(0, 0)), picture->size());
        QSet<QRgb> colours;
        // Sampling every second pixel both ways keeps the scan short: the 32 x 32 icon gives 16 x
        // 16 = 256 samples.
        for (int y = area.top(); y <= area.bottom(); y += 2) {
            for (int x = area.left(); x <= area.right(); x += 2) {
                colours.insert(shot.pixel(x, y));
            }
        }
        // An empty or flat-filled area yields one colour. Each picture must give more than four
        // distinct sampled colours.
        EXPECT_GT(colours.size(), 4) << name;
    }
}
