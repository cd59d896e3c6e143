/*
 * Reads a viewable window's pixels from an X server into a row-major array of 24-bit colours, and
 * counts pixels that differ between two such captures inside a rectangle. capture_window opens and
 * closes its own connection on each call. A bad id, an unreachable display, a window not viewable
 * or a failed read gives nothing.
 */
#include "window_pixels.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane::test {

namespace {

// A window that went away between the look-up and the read is no reason to end the test.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<WindowPixels> capture_window(const std::string& display, const std::string& window_id) {
    Window window = 0;
    try {
        // Base 0 takes decimal or 0x-prefixed hex ids; text that is not a number throws and is
        // turned into nothing.
        window = std::stoul(window_id, nullptr, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return std::nullopt;
    XSetErrorHandler(&ignore_error);
    std::optional<WindowPixels> out;
    XWindowAttributes attributes{};
    // A minimised or unmapped window is not IsViewable, so it yields nothing rather than an image.
    if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
        XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image) {
            WindowPixels pixels;
            pixels.width = image->width;
            pixels.height = image->height;
            pixels.values.reserve(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height));
            // The mask keeps only the 24 colour bits, so captures compare on colour alone.
            for (int row = 0; row < image->height; ++row)
                for (int column = 0; column < image->width; ++column)
                    pixels.values.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
            XDestroyImage(image);
            out = std::move(pixels);
        }
    }
    XCloseDisplay(x);
    return out;
}

int differing_pixels(const WindowPixels& a, const WindowPixels& b, Rect area) {
    // The area is clipped to both captures: x=10, width=100 on captures 80 and 90 wide compares
    // columns 10 to 79.
    const int right = std::min({area.x + area.width, a.width, b.width});
    const int bottom = std::min({area.y + area.height, a.height, b.height});
    int count = 0;
    // A negative area origin starts at 0, so indexing never goes below the first row or column.
    for (int y = std::max(area.y, 0); y < bottom; ++y)
        for (int x = std::max(area.x, 0); x < right; ++x)
            if (a.values[static_cast<std::size_t>(y * a.width + x)] != b.values[static_cast<std::size_t>(y * b.width + x)])
                ++count;
    return count;
}

}  // namespace orvane::test
