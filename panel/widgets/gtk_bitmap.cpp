#include "panel/widgets/gtk_bitmap.h"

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
