// Twips and logical pixels: 1440 twips to the inch, horizontal lengths with the horizontal DPI, vertical ones
// with the vertical DPI.

#include "core/twips.h"

#include <gtest/gtest.h>

using namespace varnok;

// One pixel at 96 DPI is 1440 / 96 = 15 twips, so 1695 twips give 113 pixels. The 7- and 8-twip
// rows (0.47 and 0.53 pixels) show rounding to the nearest pixel, and 1695 twips at 120 DPI are
// 141.25 pixels, giving 141.
TEST(Twips, FifteenToThePixelAt96Dpi) {
    const struct {
        double twips;
        double dpi;
        int pixels;
    } cases[] = {{1695, 96, 113}, {2250, 96, 150},  {15, 96, 1},      {7, 96, 0},       {8, 96, 1},
                 {0, 96, 0},      {1440, 120, 120}, {1695, 120, 141}, {2250, 144, 225}, {-30, 96, -2}};
    for (const auto& c : cases) {
        EXPECT_EQ(twipsToPixels(c.twips, c.dpi), c.pixels) << c.twips << " at " << c.dpi;
    }
    EXPECT_EQ(pixelsToTwips(113, 96), 1695);
    EXPECT_EQ(pixelsToTwips(1, 120), 12);
}

TEST(Twips, WidthsTakeTheHorizontalAndHeightsTheVerticalDpi) {
    // The x 1080 and width 1695 go at 96 DPI (72, 113), and the y 840 and height 2250 at 144 DPI
    // (84, 225).
    EXPECT_EQ(twipsToPixels(QRect(1080, 840, 1695, 2250), 96, 144), QRect(72, 84, 113, 225));
    // The width 1695 at 144 DPI is 169.5 pixels and is expected as 170.
    EXPECT_EQ(twipsToPixels(QSize(1695, 2250), 144, 96), QSize(170, 150));
    EXPECT_EQ(twipsToPixels(QPoint(75, 1920), 96, 120), QPoint(5, 160));
    EXPECT_EQ(pixelsToTwips(QPoint(72, 84), 96, 144), QPoint(1080, 840));
}
