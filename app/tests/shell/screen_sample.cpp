// What the screen shows, for the window tests:
//
//   orvane_screen_sample shot FILE.png
//       the whole screen as a PNG picture;
//   orvane_screen_sample first TITLE X Y W H COUNT
//       waits for the window titled TITLE to become visible and from that moment prints the mean
//       colour "r g b" of its region X, Y, W, H, COUNT times, 25 ms apart;
//   orvane_screen_sample until FILE TITLE X Y W H
//       the same, 25 ms apart until FILE exists and once more after that; a test that never makes
//       FILE stops it after 180 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>

namespace {

std::string window_name(Display* display, Window w) {
    static Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    static Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

Window find(Display* display, Window w, const std::string& title) {
    if (window_name(display, w) == title) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = find(display, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "shot") == 0) {
        gdk_init(&argc, &argv);
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        return shot && gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr) ? 0 : 1;
    }
    const bool until = argc == 8 && std::strcmp(argv[1], "until") == 0;
    if (argc != 8 || (!until && std::strcmp(argv[1], "first") != 0)) return 2;
    // The arguments after the mode: "until" puts its file first, "first" its count last.
    char** a = argv + (until ? 3 : 2);
    const char* stop = until ? argv[2] : nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(ignore_errors);
    const std::string title = a[0];
    const int x = std::atoi(a[1]), y = std::atoi(a[2]), w = std::atoi(a[3]), h = std::atoi(a[4]);
    const int count = until ? 0 : std::atoi(a[5]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Window window = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        window = find(display, DefaultRootWindow(display), title);
        XWindowAttributes attributes;
        if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) break;
        window = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!window) return 1;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool last = false;
    for (int i = 0; until ? !last : i < count; ++i) {
        // Seen before this sample is taken, so the last sample is later than the file.
        if (until) last = ::access(stop, F_OK) == 0 || std::chrono::steady_clock::now() >= cap;
        // From the screen as shown: the view's own child windows need not share the window's depth.
        int left = 0, top = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &left, &top, &child);
        XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap);
        if (image) {
            unsigned long long r = 0, g = 0, b = 0;
            for (int py = 0; py < h; ++py) {
                for (int px = 0; px < w; ++px) {
                    unsigned long p = XGetPixel(image, px, py);
                    r += (p >> 16) & 0xFF;
                    g += (p >> 8) & 0xFF;
                    b += p & 0xFF;
                }
            }
            const unsigned long long n = static_cast<unsigned long long>(w) * h;
            std::printf("%llu %llu %llu\n", r / n, g / n, b / n);
            std::fflush(stdout);
            XDestroyImage(image);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    XCloseDisplay(display);
    return 0;
}
