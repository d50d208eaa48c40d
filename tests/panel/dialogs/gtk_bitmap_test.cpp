#include "panel/widgets/gtk_bitmap.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A 2 × 1 picture, black then white, stretched to 8 × 4: the left edge stays
// black, the right edge white, the whole source fills the result.
TEST(ScaledBitmap, StretchesTheWholeSourceToTheSize) {
    const PixbufHandle source(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1));
    guchar* pixels = gdk_pixbuf_get_pixels(source.get());
    for (int i = 0; i < 3; ++i) {
        pixels[i] = 0;
        pixels[3 + i] = 255;
    }
    const PixbufHandle scaled = scaledBitmap(source.get(), 8, 4);
    ASSERT_EQ(gdk_pixbuf_get_width(scaled.get()), 8);
    ASSERT_EQ(gdk_pixbuf_get_height(scaled.get()), 4);
    const guchar* out = gdk_pixbuf_get_pixels(scaled.get());
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    EXPECT_LT(out[3 * stride], 64);
    EXPECT_GT(out[3 * stride + 7 * 3], 191);

    for (const auto& [width, height] : {std::pair{0, 4}, std::pair{8, -1}}) {
        try {
            scaledBitmap(source.get(), width, height);
            ADD_FAILURE() << width << "x" << height;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "StretchBlt failed");
        }
    }
    EXPECT_THROW(scaledBitmap(nullptr, 8, 4), std::runtime_error);
}

// The panel's 200 × 60 logo in its 100 × 100 place keeps its proportions.
TEST(FittedBitmap, KeepsTheSourcesProportionsInsideTheBox) {
    const PixbufHandle wide(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 200, 60));
    const PixbufHandle tall(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 30, 90));
    struct Case {
        GdkPixbuf* source;
        int width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {{wide.get(), 100, 100, 100, 30},
                          {wide.get(), 400, 60, 200, 60},
                          {tall.get(), 100, 100, 33, 100},
                          {wide.get(), 1, 100, 1, 1}};
    for (const Case& c : cases) {
        const PixbufHandle fitted = fittedBitmap(c.source, c.width, c.height);
        EXPECT_EQ(gdk_pixbuf_get_width(fitted.get()), c.expectedWidth)
            << c.width << "x" << c.height;
        EXPECT_EQ(gdk_pixbuf_get_height(fitted.get()), c.expectedHeight)
            << c.width << "x" << c.height;
    }
    EXPECT_THROW(fittedBitmap(nullptr, 8, 4), std::runtime_error);
}

}  // namespace
