// The General page against fake controls: loading the caption, the changed rules, Apply and failures.

#include "fake_control.h"
#include "pages/onc_general.h"
#include "pages/page_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using varnok::pages::ONCGeneral;
using varnok::platform::DispatchError;
using varnok::test::FakeControl;
using varnok::test::RecordingSite;

namespace {

// Select-all plus Backspace empties the edit, then each character is typed as its own key event,
// as a user would. For an empty text only the Backspace happens.
void retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

} // namespace

// Two controls are loaded, but only the first one's caption is shown. Loading itself neither marks
// the page nor reports to the site.
TEST(OncGeneral, ShowsTheCaptionOfTheFirstControlWithoutMarking) {
    ONCGeneral page;
    RecordingSite site;
    page.SetPageSite(&site);
    FakeControl first(0, {}, QStringLiteral("Line 1"));
    FakeControl second(0, {}, QStringLiteral("Line 2"));
    DispatchError error;
    ASSERT_TRUE(page.SetObjects({&first, &second}, &error));
    EXPECT_EQ(page.captionEdit()->text(), QStringLiteral("Line 1"));
    EXPECT_FALSE(page.IsChanged());
    EXPECT_EQ(site.changes, 0);
    // Caption() is the page's own title, not the control caption shown in the edit.
    EXPECT_EQ(page.Caption(), QStringLiteral("General"));
}

TEST(OncGeneral, TypingADifferentTextMarksAndTypingItBackKeepsTheMark) {
    ONCGeneral page;
    RecordingSite site;
    page.SetPageSite(&site);
    FakeControl control(0, {}, QStringLiteral("Idec"));
    DispatchError error;
    ASSERT_TRUE(page.SetObjects({&control}, &error));

    QTest::keyClick(page.captionEdit(), Qt::Key_End);
    QTest::keyClick(page.captionEdit(), Qt::Key_X);
    EXPECT_TRUE(page.IsChanged());
    EXPECT_EQ(site.changes, 1);
    QTest::keyClick(page.captionEdit(), Qt::Key_Backspace);
    ASSERT_EQ(page.captionEdit()->text(), QStringLiteral("Idec"));
    // Returning to the loaded text does not clear the mark, and the site is not told again: the
    // count stays at 1.
    EXPECT_TRUE(page.IsChanged());
    EXPECT_EQ(site.changes, 1);
}

TEST(OncGeneral, AppliesTheTextToEveryControlAndClearsTheMark) {
    // The empty string is tried too. For it, the retype's Backspace alone changes "A" to nothing,
    // which is what marks the page, and Apply then writes "Caption=" with no text.
    for (const char* typed : {"Line 7", ""}) {
        ONCGeneral page;
        RecordingSite site;
        page.SetPageSite(&site);
        FakeControl first(0, {}, QStringLiteral("A"));
        FakeControl second(0, {}, QStringLiteral("B"));
        FakeControl third(0, {}, QStringLiteral("C"));
        DispatchError error;
        ASSERT_TRUE(page.SetObjects({&first, &second, &third}, &error));
        retype(page.captionEdit(), QString::fromUtf8(typed));
        ASSERT_TRUE(page.IsChanged()) << typed;
        ASSERT_TRUE(page.Apply(&error)) << typed;
        // Each control gets exactly one put, all with the same typed text.
        for (FakeControl* control : {&first, &second, &third}) {
            EXPECT_EQ(control->puts, QStringList{QStringLiteral("Caption=") + QString::fromUtf8(typed)});
            EXPECT_EQ(control->caption, QString::fromUtf8(typed));
        }
        EXPECT_FALSE(page.IsChanged()) << typed;
        EXPECT_EQ(site.changes, 2) << typed; // marked, then cleared
    }
}

TEST(OncGeneral, AFailedPutStopsAtThatControlAndKeepsTheMark) {
    ONCGeneral page;
    FakeControl first(0, {}, QStringLiteral("A"));
    FakeControl second;
    FakeControl third;
    second.failCaptionPut = DispatchError{7, QStringLiteral("Out of memory")};
    DispatchError error;
    ASSERT_TRUE(page.SetObjects({&first, &second, &third}, &error));
    retype(page.captionEdit(), QStringLiteral("New"));
    // Apply returns false with the second control's error copied out. The first control keeps the
    // value already written, the third is never reached, and the page stays marked.
    EXPECT_FALSE(page.Apply(&error));
    EXPECT_EQ(error.number, 7);
    EXPECT_EQ(first.puts, QStringList{QStringLiteral("Caption=New")});
    EXPECT_TRUE(second.puts.isEmpty());
    EXPECT_TRUE(third.puts.isEmpty());
    EXPECT_TRUE(page.IsChanged());
}

TEST(OncGeneral, ElementsSitAtTheirPlacesAt96Dpi) {
    ONCGeneral page;
    ASSERT_EQ(page.logicalDpiX(), 96);
    // At 15 twips per pixel, 320 x 240 pixels is 4800 x 3600 twips; the check holds only at the 96
    // dpi asserted above.
    EXPECT_EQ(page.size(), QSize(320, 240));
    auto* label = page.findChild<QLabel*>(QStringLiteral("Label1"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Caption :"));
    EXPECT_EQ(label->pos(), QPoint(8, 16));
    EXPECT_TRUE(label->font().bold());
    EXPECT_TRUE(label->font().underline());
    EXPECT_EQ(label->font().family(), varnok::pages::serifFamily());
    EXPECT_EQ(page.captionEdit()->objectName(), QStringLiteral("txtCaption"));
    EXPECT_EQ(page.captionEdit()->geometry(), QRect(8, 37, 169, 25));
}
