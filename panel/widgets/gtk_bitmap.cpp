#include "panel/widgets/gtk_bitmap.h"

#include <algorithm>
#include <stdexcept>

PixbufHandle scaledBitmap(GdkPixbuf* source, int width, int height) {
    GdkPixbuf* scaled = source != nullptr && width > 0 && height > 0
                            ? gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_HYPER)
                            : nullptr;
    if (scaled == nullptr) {
        throw std::runtime_error("StretchBlt failed");
    }
    return PixbufHandle(scaled);
}

PixbufHandle fittedBitmap(GdkPixbuf* source, int width, int height) {
    if (source != nullptr && width > 0 && height > 0) {
        const int sourceWidth = gdk_pixbuf_get_width(source);
        const int sourceHeight = gdk_pixbuf_get_height(source);
        // Whichever side meets its limit first sets the scale.
        if (static_cast<long long>(sourceWidth) * height >
            static_cast<long long>(sourceHeight) * width) {
            height = std::max(
                1, static_cast<int>(static_cast<long long>(sourceHeight) * width / sourceWidth));
        } else {
            width = std::max(
                1, static_cast<int>(static_cast<long long>(sourceWidth) * height / sourceHeight));
        }
    }
    return scaledBitmap(source, width, height);
}
