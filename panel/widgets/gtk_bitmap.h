#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufHandle = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A new picture of width × height holding the whole source stretched into
// it, smoothed the way a half-tone stretch is. std::runtime_error
// "StretchBlt failed" when it cannot be made (no source, a size below 1).
PixbufHandle scaledBitmap(GdkPixbuf* source, int width, int height);

// The source scaled to the largest size that fits width × height with its
// own proportions (a wide logo in a square stays wide, not squashed); the
// same failures as scaledBitmap.
PixbufHandle fittedBitmap(GdkPixbuf* source, int width, int height);
