#pragma once

// What a person sees of a window: its pixels as the X server holds them, read with XGetImage.
// Kept apart from the tests because Xlib's macros clash with other headers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct WindowPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> values;  // row by row
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Nothing when the window is not on screen (minimised, closed) or the display cannot be reached.
std::optional<WindowPixels> capture_window(const std::string& display, const std::string& window_id);

// How many pixels inside `area` differ between two captures of the same window.
int differing_pixels(const WindowPixels& a, const WindowPixels& b, Rect area);

}  // namespace orvane::test
