// What the screen shows, for the window tests:
//
//   orvane_screen_sample shot FILE.png
//       the whole screen as a PNG picture;
//   orvane_screen_sample first TITLE X Y W H COUNT
//       waits for the window titled TITLE to become visible and from that moment prints the mean
//       colour "r g b" of its region X, Y, W, H, COUNT times, 25 ms apart.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    if (argc != 8 || std::strcmp(argv[1], "first") != 0) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(ignore_errors);
    const std::string title = argv[2];
    const int x = std::atoi(argv[3]), y = std::atoi(argv[4]), w = std::atoi(argv[5]), h = std::atoi(argv[6]);
    const int count = std::atoi(argv[7]);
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
    for (int i = 0; i < count; ++i) {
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
