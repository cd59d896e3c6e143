// What the screen shows, for the window tests:
//
//   orvane_screen_sample shot FILE.png
//       the whole screen as a PNG picture;
//   orvane_screen_sample first TITLE X Y W H COUNT
//       waits for the window titled TITLE to become visible and from that moment prints the mean
//       colour "r g b" of its region X, Y, W, H, COUNT times, 25 ms apart;
//   orvane_screen_sample frames TITLE STOP [DIR]
//       waits for the window titled TITLE to become visible and captures it from the screen every
//       20 ms until the file STOP exists, then once more (the last frame) and prints a summary (see
//       print_frames); with DIR, writes each distinct frame there as a PNG picture;
//   orvane_screen_sample launch TITLE SETTLE_MS [DIR] -- COMMAND ARGS...
//       starts COMMAND and does the same from that moment, until the window has not changed for
//       SETTLE_MS; the times are from the start. COMMAND is ended when it is done.
//   orvane_screen_sample until FILE TITLE X Y W H
//       the same, 25 ms apart until FILE exists and once more after that; a test that never makes
//       FILE stops it after 180 s.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

using Clock = std::chrono::steady_clock;

// The window as the screen shows it: 0xRRGGBB row by row.
struct Frame {
    long ms = 0;  // since the start of the watch
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
};

Window viewable(Display* display, const std::string& title) {
    Window window = find(display, DefaultRootWindow(display), title);
    XWindowAttributes attributes;
    if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) return window;
    return 0;
}

bool capture(Display* display, Window window, Frame& frame) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    int left = 0, top = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return false;
    frame.width = image->width;
    frame.height = image->height;
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            std::uint32_t p = image->bits_per_pixel == 32
                                  ? reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line)[x]
                                  : static_cast<std::uint32_t>(XGetPixel(image, x, y));
            frame.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) + static_cast<std::size_t>(x)] = p & 0xFFFFFF;
        }
    }
    XDestroyImage(image);
    return true;
}

// Pixels whose colour differs by more than a rounding step in any channel.
long unlike(const Frame& a, const Frame& b) {
    if (a.width != b.width || a.height != b.height) return static_cast<long>(std::max(a.pixels.size(), b.pixels.size()));
    long n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const std::uint32_t p = a.pixels[i], q = b.pixels[i];
        for (int shift : {0, 8, 16}) {
            if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF)) > 4) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// A frame of one colour (nothing drawn yet, or only the window's fill) is no page.
bool blank(const Frame& f) {
    if (f.pixels.empty()) return true;
    std::size_t same = 0;
    for (std::uint32_t p : f.pixels) same += p == f.pixels[f.pixels.size() / 2];
    return same * 1000 >= f.pixels.size() * 995;
}

// What a watch saw: each frame unlike the one before it.
struct Watch {
    long window_ms = -1;
    std::vector<Frame> frames;
    void add(Frame&& f) {
        if (!frames.empty() && unlike(frames.back(), f) == 0) return;
        frames.push_back(std::move(f));
    }
};

// Samples the window every 20 ms from the moment it shows until `done` says so.
template <class Done>
bool watch(Display* display, const std::string& title, Clock::time_point start, Watch& out, Done done) {
    const auto since = [&] { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()); };
    auto deadline = Clock::now() + std::chrono::seconds(120);
    Window window = 0;
    while (!window && Clock::now() < deadline) {
        window = viewable(display, title);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!window) return false;
    out.window_ms = since();
    auto next = Clock::now();
    while (Clock::now() < deadline) {
        Frame f;
        f.ms = since();
        if (!capture(display, window, f)) return false;
        out.add(std::move(f));
        if (done(out)) break;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    return true;
}

void save(const Frame& f, const std::string& path) {
    std::vector<guint8> rgb(f.pixels.size() * 3);
    for (std::size_t i = 0; i < f.pixels.size(); ++i) {
        rgb[3 * i] = static_cast<guint8>(f.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<guint8>(f.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<guint8>(f.pixels[i]);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, f.width, f.height, f.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// "window MS": when the window showed; one line "frame MS blank|page UNLIKE" per distinct frame,
// UNLIKE being its pixels unlike the last frame's; "first-page MS": the first frame with a page
// on it; "whole MS": the first frame from which on every frame is the last one (fewer than 1 in
// 2000 pixels unlike it); "pieces N": the page frames shown before that one, "-1" for none.
void print_frames(const Watch& w, const char* dir) {
    std::printf("window %ld\n", w.window_ms);
    if (w.frames.empty()) return;
    const Frame& last = w.frames.back();
    const long tolerance = static_cast<long>(last.pixels.size() / 2000);
    long first_page = -1, whole = -1;
    int pieces = 0;
    std::size_t whole_at = w.frames.size();
    for (std::size_t i = w.frames.size(); i-- > 0;) {
        if (unlike(w.frames[i], last) > tolerance || blank(w.frames[i])) break;
        whole_at = i;
    }
    for (std::size_t i = 0; i < w.frames.size(); ++i) {
        const Frame& f = w.frames[i];
        const bool page = !blank(f);
        std::printf("frame %ld %s %ld\n", f.ms, page ? "page" : "blank", unlike(f, last));
        if (page && first_page < 0) first_page = f.ms;
        if (page && i < whole_at) ++pieces;
        if (i == whole_at) whole = f.ms;
        if (dir) save(f, std::string(dir) + "/frame-" + std::to_string(f.ms) + ".png");
    }
    std::printf("first-page %ld\nwhole %ld\npieces %d\n", first_page, whole, whole < 0 ? -1 : pieces);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "shot") == 0) {
        gdk_init(&argc, &argv);
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        return shot && gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr) ? 0 : 1;
    }
    if (argc >= 4 && (std::strcmp(argv[1], "frames") == 0 || std::strcmp(argv[1], "launch") == 0)) {
        gdk_init(nullptr, nullptr);
        Display* display = XOpenDisplay(nullptr);
        if (!display) return 1;
        XSetErrorHandler(ignore_errors);
        const std::string title = argv[2];
        Watch w;
        const auto start = Clock::now();
        if (std::strcmp(argv[1], "frames") == 0) {
            const std::string stop = argv[3];
            const char* dir = argc > 4 ? argv[4] : nullptr;
            bool stopping = false;
            // One frame more once the stop file is there: the last frame is what the page shows then.
            bool ok = watch(display, title, start, w, [&](const Watch&) {
                if (stopping) return true;
                struct stat st;
                stopping = ::stat(stop.c_str(), &st) == 0;
                return false;
            });
            print_frames(w, dir);
            XCloseDisplay(display);
            return ok ? 0 : 1;
        }
        int dash = 3;
        while (dash < argc && std::strcmp(argv[dash], "--") != 0) ++dash;
        if (dash + 1 >= argc) return 2;
        const long settle = std::atol(argv[3]);
        const char* dir = dash > 4 ? argv[4] : nullptr;
        pid_t child = ::fork();
        if (child == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(argv[dash + 1], argv + dash + 1);
            _exit(127);
        }
        bool ok = watch(display, title, start, w, [&](const Watch& seen) {
            return !seen.frames.empty() && seen.frames.size() > 1 && !blank(seen.frames.back()) &&
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() - seen.frames.back().ms >= settle;
        });
        print_frames(w, dir);
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        XCloseDisplay(display);
        return ok ? 0 : 1;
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
