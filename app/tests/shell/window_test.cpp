// The program as a person meets it: a real window under Xvfb with a window manager. Every wait is
// bounded; without Xvfb the window tests skip.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/utf.h"
#include "test_support.h"
#include "window_pixels.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::test::TempDir;

namespace {

const char* const title = "Orvane \u2014 ripara file corrotti";

// A child process we started; killed if a test leaves it running.
class Process {
public:
    // `env` entries "NAME=value" replace or add; "NAME" alone removes.
    Process(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& output,
            const fs::path& cwd = {}) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        for (const auto& change : env) {
            std::string name = change.substr(0, change.find('='));
            std::erase_if(environment, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
            if (change.find('=') != std::string::npos) environment.push_back(change);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            for (auto& s : environment) e.push_back(s.data());
            e.push_back(nullptr);
            ::execvpe(a[0], a.data(), e.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code, or nothing when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    }
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return false;
        }
        return true;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// One X server for the test that uses it, with a window manager unless told otherwise.
class Display {
public:
    explicit Display(bool managed = true) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        xvfb_ = ::fork();
        if (xvfb_ == 0) {
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char c;
            ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        if (!managed) {
            managed_ = true;
            return;
        }
        wm_ = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"},
                                        std::vector<std::string>{"DISPLAY=" + name_}, log_.path() / "openbox.log");
        // The window manager announces itself on the root window.
        managed_ = eventually([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 60s);
    }
    ~Display() {
        wm_.reset();
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }
    bool ready() const { return !name_.empty() && managed_; }
    const std::string& name() const { return name_; }

    // Runs an X tool against this display; its output.
    std::string x(const std::string& command) const {
        std::string out;
        orvane::test::run(fmt::format("DISPLAY={} timeout 20 {} 2>/dev/null", name_, command), &out);
        return out;
    }

private:
    TempDir log_;
    pid_t xvfb_ = -1;
    std::string name_;
    bool managed_ = false;
    std::unique_ptr<Process> wm_;
};

struct Geometry {
    int width = 0;
    int height = 0;
};

// A large input: a gzip member of stored blocks of pseudo-random bytes, cut short. The repair
// decodes it up to the cut, so its copy is those bytes, written over many blocks.
constexpr std::uint64_t kLargeInput = 20'000'000;
constexpr std::size_t kBlock = 65535;

std::vector<std::uint8_t> block_bytes(std::uint64_t index) {
    std::vector<std::uint8_t> data(kBlock);
    std::uint64_t state = (index + 1) * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < data.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t k = 0; k < 8 && i + k < data.size(); ++k) data[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
    }
    return data;
}

void write_cut_gzip(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    const unsigned char header[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    std::uint64_t written = sizeof header;
    // A stored block: not the last, its length and the length's complement, then the bytes.
    const unsigned char block_header[] = {0, 0xff, 0xff, 0, 0};
    for (std::uint64_t index = 0; written < size; ++index) {
        std::vector<std::uint8_t> block(block_header, block_header + sizeof block_header);
        auto data = block_bytes(index);
        block.insert(block.end(), data.begin(), data.end());
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Whether `copy` is the whole decoded content of a gzip that write_cut_gzip cut at `size`: every
// block the file holds whole, then at most the bytes it holds of the cut one.
::testing::AssertionResult holds_cut_gzip_content(const fs::path& copy, std::uint64_t size) {
    const std::uint64_t stored = kBlock + 5;
    const std::uint64_t whole = (size - 10) / stored * kBlock;
    const std::uint64_t rest = (size - 10) % stored;
    const std::uint64_t most = whole + (rest > 5 ? rest - 5 : 0);
    std::error_code ec;
    const std::uint64_t length = fs::file_size(copy, ec);
    if (ec) return ::testing::AssertionFailure() << copy << ": " << ec.message();
    if (length < whole || length > most)
        return ::testing::AssertionFailure() << copy << " holds " << length << " bytes, not " << whole << " to " << most;
    std::ifstream in(copy, std::ios::binary);
    std::vector<char> chunk(kBlock);
    for (std::uint64_t index = 0, done = 0; done < length; ++index) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length - done));
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        auto expected = block_bytes(index);
        if (!in || std::memcmp(chunk.data(), expected.data(), n) != 0)
            return ::testing::AssertionFailure() << copy << " differs in block " << index;
        done += n;
    }
    return ::testing::AssertionSuccess();
}

// A JavaScript string literal.
std::string js_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

// Where the page says the heading reported after `from` in the log lies in the window.
orvane::test::Rect heading_after(const std::string& log, std::size_t from) {
    std::smatch m;
    std::string rest = log.substr(std::min(from, log.size()));
    orvane::test::Rect r;
    if (std::regex_search(rest, m, std::regex("orvane-shell: heading-at (-?\\d+) (-?\\d+) (\\d+) (\\d+)\n")))
        r = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    return r;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "xmessage"}) {
            if (orvane::test::run(fmt::format("command -v {} >/dev/null", tool)) != 0) {
                GTEST_SKIP() << tool << " missing (run scripts/setup)";
            }
        }
        display_ = std::make_unique<Display>(window_manager());
        if (!display_->ready()) GTEST_SKIP() << (window_manager() ? "Xvfb with openbox could not start" : "Xvfb could not start");
        fs::create_directories(home() / "runtime");
        fs::permissions(home() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }

    // A toolkit assertion that failed inside the program is a fault even when the window looks
    // right: every log of the test's programs is free of them.
    void TearDown() override {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home(), ec)) {
            if (entry.path().extension() != ".log") continue;
            std::istringstream lines(read_text(entry.path()));
            for (std::string line; std::getline(lines, line);)
                if (line.find("-CRITICAL **") != std::string::npos) ADD_FAILURE() << entry.path().filename() << ": " << line;
        }
    }

    fs::path home() const { return dir_.path(); }
    virtual bool window_manager() const { return true; }

    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display_->name(),
                "HOME=" + home().string(),
                "XDG_DATA_HOME=" + (home() / "data").string(),
                "XDG_CACHE_HOME=" + (home() / "cache").string(),
                "XDG_CONFIG_HOME=" + (home() / "config").string(),
                "XDG_RUNTIME_DIR=" + (home() / "runtime").string(),
                "ORVANE_PAGE_CONSOLE=1",
                "ORVANE_PAGE_PROBE=" + probe_.string(),
                // The page's automatic update check fails at once, without the network.
                "https_proxy=http://127.0.0.1:9",
                "HTTPS_PROXY",
                "ALL_PROXY",
                "all_proxy",
                "no_proxy",
                "NO_PROXY",
                "WAYLAND_DISPLAY",
                "DBUS_SESSION_BUS_ADDRESS=disabled:",
                // GTK's settings from a file of the test's own (see the dialog test).
                "GSETTINGS_BACKEND=keyfile",
                "NO_AT_BRIDGE=1"};
    }

    // `mode` picks what the probe does once the page is ready (see page_probe.js).
    std::unique_ptr<Process> start(const std::string& log_name, const std::string& mode = "", const fs::path& cwd = {}) {
        std::vector<std::string> env = environment();
        if (!mode.empty()) {
            fs::path probe = home() / ("probe-" + mode + ".js");
            orvane::test::write_file(probe, orvane::test::bytes(fmt::format("const PROBE_MODE = '{}';\n", mode) + read_text(ORVANE_PAGE_PROBE)));
            env.push_back("ORVANE_PAGE_PROBE=" + probe.string());
        }
        return std::make_unique<Process>(std::vector<std::string>{ORVANE_EXE}, env, home() / log_name, cwd.empty() ? home() : cwd);
    }

    std::string log(const std::string& log_name) { return read_text(home() / log_name); }

    // Waits for a probe line that starts with `prefix`; the whole line, or empty.
    std::string probe_line(const std::string& log_name, const std::string& prefix, std::chrono::milliseconds limit = 60s) {
        std::string line;
        eventually([&] {
            std::string text = log(log_name);
            std::size_t at = text.find("orvane-shell: " + prefix);
            if (at == std::string::npos) return false;
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) return false;
            line = text.substr(at + 14, end - at - 14);
            return true;
        }, limit);
        return line;
    }

    // How many times `text` is in the log `log_name`.
    std::size_t count_in(const std::string& log_name, const std::string& text) {
        const std::string all = log(log_name);
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Shows `file` in a window of another program and begins dragging it from there; that program,
    // which must stay until the drop's data has been taken. The window's id in `source_id`.
    std::unique_ptr<Process> begin_drag(const fs::path& file, std::string& source_id) {
        auto source = std::make_unique<Process>(std::vector<std::string>{ORVANE_DRAG_SOURCE, file.string()}, environment(),
                                                home() / "source.log");
        EXPECT_TRUE(eventually([&] {
            source_id = display_->x("xdotool search --onlyvisible --name '^drag source$'");
            source_id = source_id.substr(0, source_id.find('\n'));
            return !source_id.empty();
        }, 60s)) << "the drag source never showed";
        if (source_id.empty()) return source;
        display_->x(fmt::format("xdotool windowmove --sync {} 0 0", source_id));
        display_->x(fmt::format("xdotool windowraise {}", source_id));
        // Pressed once the source has seen the pointer come over it.
        EXPECT_TRUE(eventually([&] {
            display_->x(fmt::format("xdotool mousemove --sync --window {} 100 100", source_id));
            return read_text(home() / "source.log").find("pointer-in\n") != std::string::npos;
        }, 60s)) << "the pointer never reached the drag source";
        display_->x("xdotool mousedown 1");
        int step = 0;
        EXPECT_TRUE(eventually([&] {
            ++step;
            display_->x(fmt::format("xdotool mousemove --sync --window {} {} {}", source_id, 140 + step % 2 * 10, 130));
            return read_text(home() / "source.log").find("drag-begin\n") != std::string::npos;
        }, 60s)) << "the drag never began";
        return source;
    }

    // Moves the drag under way onto `window` until the log `log_name` says `heard` once more.
    void drag_until(const std::string& window, int x, int y, const std::string& log_name, const std::string& heard) {
        const std::size_t before = count_in(log_name, heard);
        int step = 0;
        EXPECT_TRUE(eventually([&] {
            ++step;
            display_->x(fmt::format("xdotool mousemove --sync --window {} {} {}", window, x + step % 2 * 20, y + step % 2 * 20));
            return count_in(log_name, heard) > before;
        }, 60s)) << "never heard: " << heard << "\n" << log(log_name);
    }

    // Drags `file` from a window of another program and drops it on the main window; returns once
    // the page has the drop, and so its data.
    void drop_file(const fs::path& file, const std::string& id, const std::string& log_name) {
        std::string source_id;
        auto source = begin_drag(file, source_id);
        drag_until(id, 600, 400, log_name, "orvane-shell: drag-enter ");
        const std::size_t drops = count_in(log_name, "orvane-shell: drag-drop ");
        display_->x("xdotool mouseup 1");
        EXPECT_TRUE(eventually([&] { return count_in(log_name, "orvane-shell: drag-drop ") > drops; }, 60s)) << log(log_name);
    }

    // The mean colour of a region of the window, sampled `count` times from the moment it shows.
    std::vector<std::array<int, 3>> samples(int x, int y, int w, int h, int count) {
        std::string out;
        orvane::test::run(fmt::format("DISPLAY={} timeout 90 {} first '{}' {} {} {} {} {}", display_->name(), ORVANE_SCREEN_SAMPLE,
                                      title, x, y, w, h, count),
                          &out);
        return parse_colours(out);
    }

    static std::vector<std::array<int, 3>> parse_colours(const std::string& out) {
        std::vector<std::array<int, 3>> colours;
        std::istringstream lines(out);
        std::array<int, 3> c{};
        while (lines >> c[0] >> c[1] >> c[2]) colours.push_back(c);
        return colours;
    }

    // The same from the moment the window shows until `stop` exists, and once after that.
    std::vector<std::array<int, 3>> samples_until(const fs::path& stop, int x, int y, int w, int h) {
        std::string out;
        orvane::test::run(fmt::format("DISPLAY={} timeout 200 {} until '{}' '{}' {} {} {} {}", display_->name(), ORVANE_SCREEN_SAMPLE,
                                      stop.string(), title, x, y, w, h),
                          &out);
        return parse_colours(out);
    }

    // A picture of the screen, kept beside the logs for whoever looks into a failure.
    void screenshot(const std::string& name) {
        orvane::test::run(fmt::format("DISPLAY={} timeout 20 {} shot '{}'", display_->name(), ORVANE_SCREEN_SAMPLE, (home() / name).string()));
    }

    // The probe reports the page's state as console lines; waits until it says it is done.
    std::string page_report(const std::string& log_name) {
        fs::path log = home() / log_name;
        bool ready = eventually([&] { return read_text(log).find("orvane-shell: ready") != std::string::npos; }, 90s);
        std::string text = read_text(log);
        EXPECT_TRUE(ready) << text;
        return text;
    }

    std::string main_window_id() {
        std::string id;
        eventually([&] {
            id = display_->x(fmt::format("xdotool search --name '{}'", title));
            id = id.substr(0, id.find('\n'));
            return !id.empty();
        }, 60s);
        return id;
    }

    Geometry geometry(const std::string& id) {
        std::string info = display_->x("xwininfo -id " + id);
        std::smatch w, h;
        Geometry g;
        if (std::regex_search(info, w, std::regex("Width: (\\d+)"))) g.width = std::stoi(w[1]);
        if (std::regex_search(info, h, std::regex("Height: (\\d+)"))) g.height = std::stoi(h[1]);
        return g;
    }

    // The window's upper left corner on the screen.
    std::pair<int, int> origin(const std::string& id) {
        std::string info = display_->x("xwininfo -id " + id);
        std::smatch x, y;
        std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?\\d+)"));
        std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?\\d+)"));
        return {std::stoi(x[1]), std::stoi(y[1])};
    }

    std::string active_window() {
        std::string id = display_->x("xdotool getactivewindow");
        return id.substr(0, id.find('\n'));
    }

    // Asks the window manager to close the window, as its close key would.
    void close_window(const std::string& id) {
        display_->x(fmt::format("xdotool windowactivate --sync {} key --clearmodifiers alt+F4", id));
    }

    // The page runs `scenario` (JavaScript that sets window.orvaneScenario) once it is ready.
    void use_scenario(const std::string& scenario) {
        probe_ = home() / "probe.js";
        std::ofstream(probe_, std::ios::binary) << scenario << "\n" << read_text(ORVANE_PAGE_PROBE);
    }

    std::pair<int, int> position(const std::string& id) {
        std::string info = display_->x("xwininfo -id " + id);
        std::smatch x, y;
        if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?\\d+)")) ||
            !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?\\d+)")))
            return {-1, -1};
        return {std::stoi(x[1]), std::stoi(y[1])};
    }

    // A press on the page's title bar, then moves until the window follows (the page asks the
    // shell to move it) or a minute has passed; whether it moved.
    bool drag_title_bar(const std::string& id) {
        const auto where = position(id);
        display_->x(fmt::format("xdotool mousemove --window {} 400 18 mousedown 1", id));
        const bool moved = eventually([&] {
            display_->x("xdotool mousemove_relative --sync 10 5");
            return position(id) != where;
        }, 60s);
        display_->x("xdotool mouseup 1");
        return moved;
    }

    // The page's own minimise button, second from the right in its title bar.
    void click_minimise(const std::string& id) {
        display_->x(fmt::format("xdotool mousemove --window {} {} 18 click 1", id, 1200 - 46 * 2 - 23));
    }

    std::string wm_state(const std::string& id) { return display_->x("xprop -id " + id + " WM_STATE"); }
    bool asks_for_attention(const std::string& id) {
        return display_->x("xprop -id " + id + " WM_HINTS").find("urgency hint bit is set") != std::string::npos;
    }

    // A start in each theme after a start that stored it. The window shows and takes the focus as
    // it is made, before its page is parsed. From the window's first drawing on, the drop zone
    // shows the stored theme only: the page never draws the other theme's colours, nor fades from
    // them, while it starts. The screen is sampled from the window's showing until the page has
    // drawn (its probe says "ready" from a frame, once its fonts and pictures are in) and the
    // screen shows the page's theme, however long the start takes. Closed by the page's own
    // button, which needs no window manager.
    void expect_steady_start() {
        // Inside the drop zone, clear of its texts.
        const int x = 320, y = 300, w = 200, h = 60;
        const auto sum = [](const std::array<int, 3>& c) { return c[0] + c[1] + c[2]; };
        for (const std::string theme : {"light", "dark"}) {
            SCOPED_TRACE(theme);
            const std::string mode = theme == "dark" ? "dark" : "";
            auto first = start("store-" + theme + ".log", mode);
            page_report("store-" + theme + ".log");
            close_by_page(main_window_id());
            ASSERT_EQ(first->wait(60s), std::optional<int>(0));

            const auto in_theme = [&](const std::array<int, 3>& c) { return theme == "light" ? sum(c) > 3 * 200 : sum(c) < 3 * 100; };
            const fs::path stop = home() / (theme + ".sampled");
            std::vector<std::array<int, 3>> colours;
            std::thread watch([&] { colours = samples_until(stop, x, y, w, h); });
            auto again = start(theme + ".log", mode);
            const std::string report = page_report(theme + ".log");
            std::array<int, 3> settled{};
            EXPECT_TRUE(eventually([&] {
                auto now = samples(x, y, w, h, 1);
                if (now.size() != 1) return false;
                settled = now[0];
                return in_theme(settled);
            }, 60s)) << "the screen never showed the page's theme: " << settled[0] << " " << settled[1] << " " << settled[2];
            orvane::test::write_file(stop, orvane::test::bytes("fatto"));
            watch.join();
            EXPECT_NE(report.find("orvane-shell: parsed visible\n"), std::string::npos) << report;
            EXPECT_NE(report.find(fmt::format("orvane-shell: theme {0} {0}\n", theme)), std::string::npos) << report;
            const std::string id = main_window_id();
            EXPECT_TRUE(eventually([&] { return focused_window() == id; }, 60s)) << focused_window() << " " << id;
            ASSERT_FALSE(colours.empty());
            // The screen under a window that has not drawn yet is black: skipped.
            std::size_t k = 0;
            while (k < colours.size() && sum(colours[k]) <= 6) ++k;
            if (theme == "dark") {
                // Before the page, the window's own light fill; from the page's first frame on, dark.
                while (k < colours.size() && sum(colours[k]) > 3 * 100) ++k;
                EXPECT_LT(k, colours.size()) << "the page never drew while sampled";
            }
            while (k < colours.size() && in_theme(colours[k])) ++k;
            if (k < colours.size())
                ADD_FAILURE() << "sample " << k << " of " << colours.size() << " in the other theme: " << colours[k][0] << " "
                              << colours[k][1] << " " << colours[k][2];
            close_by_page(id);
            EXPECT_EQ(again->wait(60s), std::optional<int>(0));
        }
    }

    // The page's own close button, at the right end of its title bar.
    void close_by_page(const std::string& id) {
        display_->x(fmt::format("xdotool mousemove --window {} {} 18 click 1", id, 1200 - 23));
    }

    std::string focused_window() {
        std::string id = display_->x("xdotool getwindowfocus");
        return id.substr(0, id.find('\n'));
    }

    TempDir dir_;
    fs::path probe_ = ORVANE_PAGE_PROBE;
    std::unique_ptr<Display> display_;
};

}  // namespace

TEST_F(WindowTest, StartsServesThePageAnswersCommandsAndClosesWithZero) {
    auto app = start("first.log");
    std::string report = page_report("first.log");
    // The page asked app_version at start and shows the answer.
    EXPECT_NE(report.find("orvane-shell: version v0.3.0 / Versione 0.3.0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("orvane-shell: unknown-command string Command Foo not found\n"), std::string::npos) << report;
    for (int weight : {400, 600, 700, 800}) {
        EXPECT_NE(report.find(fmt::format("orvane-shell: font {} loaded\n", weight)), std::string::npos) << report;
    }
    EXPECT_NE(report.find("orvane-shell: image logo.png 941x1121\n"), std::string::npos) << report;
    EXPECT_NE(report.find("orvane-shell: image sidebar.png 1448x1086\n"), std::string::npos) << report;

    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    Geometry g = geometry(id);
    EXPECT_EQ(g.width, 1200);
    EXPECT_EQ(g.height, 820);
    // Managed by the window manager, which added no frame.
    EXPECT_NE(display_->x("xprop -id " + id + " _NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);

    display_->x(fmt::format("xdotool windowsize {} 500 400", id));
    EXPECT_TRUE(eventually([&] { return geometry(id).width != 1200; }, 60s));
    g = geometry(id);
    EXPECT_EQ(g.width, 940);
    EXPECT_EQ(g.height, 640);
    display_->x(fmt::format("xdotool windowsize {} 1500 1000", id));
    EXPECT_TRUE(eventually([&] { return geometry(id).width == 1500 && geometry(id).height == 1000; }, 60s));

    // The automatic update check 3.5 s after start failed and stayed silent.
    fs::path log = home() / "first.log";
    EXPECT_TRUE(eventually([&] { return read_text(log).find("orvane-shell: after-update-check") != std::string::npos; }, 60s));
    EXPECT_NE(read_text(log).find("orvane-shell: after-update-check quiet\n"), std::string::npos) << read_text(log);
    EXPECT_EQ(display_->x("xdotool search --name 'Aggiornamento disponibile'"), "");

    close_window(id);
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

// The page's own title bar: its drag region moves the window and a double press toggles
// maximise; its buttons (46 px wide, at the top right) minimise and close through the bridge.
TEST_F(WindowTest, ThePageTitleBarMovesMaximisesMinimisesAndCloses) {
    auto app = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(drag_title_bar(id));

    display_->x(fmt::format("xdotool mousemove --window {} 400 18 click --repeat 2 --delay 80 1", id));
    EXPECT_TRUE(eventually([&] { Geometry g = geometry(id); return g.width == 1920 && g.height == 1080; }, 60s));
    std::this_thread::sleep_for(1s);  // past the double-press time, so the next press counts anew
    display_->x(fmt::format("xdotool mousemove --window {} 400 18 click --repeat 2 --delay 80 1", id));
    EXPECT_TRUE(eventually([&] { Geometry g = geometry(id); return g.width == 1200 && g.height == 820; }, 60s));
    std::this_thread::sleep_for(1s);

    click_minimise(id);
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Iconic") != std::string::npos; }, 60s));

    display_->x(fmt::format("xdotool windowactivate --sync {}", id));
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Normal") != std::string::npos; }, 60s));
    display_->x(fmt::format("xdotool mousemove --window {} {} 18 click 1", id, 1200 - 23));
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

// A file dragged from another program: the page hears enter, leave when the drag goes away, and
// the drop with the file's path, lights its drop zone meanwhile and repairs the dropped file; the
// web view itself does not open the file.
TEST_F(WindowTest, DraggedFilesReachThePageAsEvents) {
    fs::path dropped = home() / "dropped file.txt";
    orvane::test::write_file(dropped, orvane::test::bytes("ciao\n"));
    auto app = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowmove {} 400 100", id));

    std::string source_id;
    auto source = begin_drag(dropped, source_id);
    ASSERT_FALSE(source_id.empty());

    auto log = [&] { return read_text(home() / "first.log"); };
    std::string enter = "orvane-shell: drag-enter " + dropped.string() + "\n";
    drag_until(id, 600, 400, "first.log", enter);
    EXPECT_TRUE(eventually([&] { return log().find("orvane-shell: dropzone drag\n") != std::string::npos; }, 60s)) << log();
    drag_until(source_id, 100, 100, "first.log", "orvane-shell: drag-leave\n");
    EXPECT_TRUE(eventually([&] { return log().find("orvane-shell: dropzone idle\n") != std::string::npos; }, 60s)) << log();
    drag_until(id, 600, 400, "first.log", enter);
    display_->x("xdotool mouseup 1");
    std::string drop = "orvane-shell: drag-drop " + dropped.string() + "\n";
    ASSERT_TRUE(eventually([&] { return log().find(drop) != std::string::npos; }, 60s)) << log();
    // path_kind, then repair_file, then the report for that file.
    EXPECT_TRUE(eventually([&] { return log().find("orvane-shell: result dropped file.txt \u2014 ") != std::string::npos; }, 60s))
        << log();

    std::string text = log();
    std::size_t second_enter = text.find(enter, text.find("drag-leave"));
    ASSERT_NE(second_enter, std::string::npos) << text;
    // One leave only: none between the second enter and the drop.
    EXPECT_EQ(text.find("drag-leave", second_enter), std::string::npos) << text;
    // Still the program's page: it was not replaced by the file.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log().find("orvane-shell: pagehide"), std::string::npos);
    EXPECT_EQ(display_->x(fmt::format("xdotool search --name '{}'", title)), id + "\n");

    close_window(id);
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

TEST_F(WindowTest, SecondStartHandsOverRaisesTheFirstAndExitsZero) {
    // A socket left by an instance that crashed does not stop the next one from listening.
    fs::path stale = home() / "runtime" / "com.orvane.desktop-siw";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    auto first = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());

    Process cover({"xmessage", "-geometry", "1600x1000+0+0", "in primo piano"}, environment(), home() / "cover.log");
    ASSERT_TRUE(eventually([&] { std::string a = active_window(); return !a.empty() && a != id; }, 60s));

    auto second = start("second.log");
    EXPECT_EQ(second->wait(60s), std::optional<int>(0)) << read_text(home() / "second.log");
    EXPECT_TRUE(eventually([&] { return active_window() == id; }, 60s));
    EXPECT_TRUE(first->running());
    EXPECT_EQ(display_->x(fmt::format("xdotool search --name '{}'", title)), id + "\n");

    close_window(id);
    EXPECT_EQ(first->wait(60s), std::optional<int>(0));
}

// The probe chooses the light theme on every start; the next start finds it stored and applied.
TEST_F(WindowTest, LocalStorageSurvivesARestart) {
    auto first = start("first.log");
    EXPECT_NE(page_report("first.log").find("orvane-shell: theme none none\n"), std::string::npos);
    close_window(main_window_id());
    ASSERT_EQ(first->wait(60s), std::optional<int>(0));

    auto again = start("again.log");
    std::string report = page_report("again.log");
    EXPECT_NE(report.find("orvane-shell: theme light light\n"), std::string::npos) << report;
    close_window(main_window_id());
    EXPECT_EQ(again->wait(60s), std::optional<int>(0));
}

TEST(WindowStart, WithoutADisplayExits101WithItsText) {
    TempDir dir;
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    Process app({ORVANE_EXE}, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()},
                dir.path() / "out.log");
    EXPECT_EQ(app.wait(60s), std::optional<int>(101));
    std::string text = read_text(dir.path() / "out.log");
    EXPECT_NE(text.find("errore nell'avvio di Orvane: "), std::string::npos) << text;
}

// Two large repairs and a small one after them, asked back to back once the test says so. The
// program's read of each large input waits until the test releases it, so the command thread
// is inside that repair for as long as the test looks at the window, on any machine.
class LargeRepairTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped()) return;
        write_cut_gzip(big_, kLargeInput);
        fs::copy_file(big_, big_too_);
        orvane::test::write_file(small_, orvane::test::bytes("ciao\xff mondo\n"));
        use_scenario(fmt::format(R"(window.orvaneScenario = async (report, pause) => {{
  report('waiting');
  while (await invoke('path_kind', {{ path: {} }}) !== 'file') await pause(100);
  repairFile({});
  repairFile({});
  repairFile({});
  await pause(100);  // the repairs have been asked for: each first decides its destination
  // Each repair adds its row to the recent list, newest first, as its answer arrives.
  const kind = await invoke('path_kind', {{ path: {} }});
  const rows = Array.from(document.querySelectorAll('#recent-list .fname')).map((e) => e.textContent);
  report('kind ' + kind + ' after ' + rows.join(' | '));
}};)",
                                 js_string(go_.string()), js_string(big_.string()), js_string(big_too_.string()),
                                 js_string(small_.string()), js_string(big_.string())));
    }

    std::string log() { return read_text(home() / "first.log"); }
    bool logged(const std::string& line) { return log().find(line) != std::string::npos; }

    // Starts the program with the large inputs held (see open_hold.cpp) and has the page ask for
    // the repairs; the window's id.
    std::string start_repairs() {
        std::vector<std::string> env = environment();
        env.push_back(std::string("LD_PRELOAD=") + ORVANE_OPEN_HOLD);
        env.push_back("ORVANE_HOLD_OPEN=" + big_.string() + ":" + big_too_.string());
        app_ = std::make_unique<Process>(std::vector<std::string>{ORVANE_EXE}, env, home() / "first.log", home());
        page_report("first.log");
        EXPECT_TRUE(eventually([&] { return logged("orvane-shell: waiting\n"); }, 60s)) << log();
        std::string id = main_window_id();
        if (!id.empty()) before_ = orvane::test::capture_window(display_->name(), id);
        orvane::test::write_file(go_, orvane::test::bytes("via"));
        return id;
    }

    // Whether the program waits in its read of `input`, that is, its repair has begun.
    static bool held(const fs::path& input) { return fs::exists(input.string() + ".held"); }
    static void release(const fs::path& input) { orvane::test::write_file(input.string() + ".via", orvane::test::bytes("via")); }

    const fs::path go_ = home() / "via";
    const fs::path big_ = home() / "grande.gz";
    const fs::path small_ = home() / "piccolo.txt";
    const fs::path big_too_ = home() / "grande-bis.gz";
    const fs::path big_copy_ = home() / "grande.orvane";
    const fs::path small_copy_ = home() / "piccolo.orvane.txt";
    const fs::path big_too_copy_ = home() / "grande-bis.orvane";
    const std::string busy_ = "orvane-shell: result Riparazione in corso\u2026\n";
    const std::string big_answer_ = "orvane-shell: result grande.gz \u2014 GZIP\n";
    const std::string kind_answer_ = "orvane-shell: kind file after ";
    std::unique_ptr<Process> app_;
    std::optional<orvane::test::WindowPixels> before_;
};

// While a repair runs the window keeps drawing and answering: the page's busy heading is in the
// window's pixels, its title bar moves the window and its button minimises it. The repairs are
// served in turn, and the answers come in the order of the calls.
TEST_F(LargeRepairTest, TheWindowDrawsAndAnswersWhileRepairsRunAndAnswersKeepTheCallOrder) {
    const std::string id = start_repairs();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(before_);
    ASSERT_TRUE(eventually([&] { return held(big_); }, 60s)) << "the first repair never began\n" << log();
    orvane::test::Rect heading;
    ASSERT_TRUE(eventually([&] {
        const std::string text = log();
        heading = heading_after(text, text.find(busy_));
        return text.find(busy_) != std::string::npos && heading.width > 0;
    }, 60s)) << log();
    // A little room around it, should the page not start at the window's corner.
    heading = {heading.x - 4, heading.y - 4, heading.width + 8, heading.height + 8};

    std::optional<orvane::test::WindowPixels> during;
    EXPECT_TRUE(eventually([&] {
        during = orvane::test::capture_window(display_->name(), id);
        return during && orvane::test::differing_pixels(*before_, *during, heading) > 50;
    }, 60s)) << "the busy heading never reached the window";

    EXPECT_TRUE(drag_title_bar(id)) << "the window did not move";
    click_minimise(id);
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Iconic") != std::string::npos; }, 60s))
        << "the window did not minimise";
    display_->x(fmt::format("xdotool windowactivate --sync {}", id));
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Normal") != std::string::npos; }, 60s));
    // The repairs behind the first wait their turn: the second has not begun.
    EXPECT_FALSE(held(big_too_));
    EXPECT_FALSE(fs::exists(small_copy_));

    // The first report, shown while the second large repair runs; the small repair, asked after
    // the large ones, waits for it, and so does the path's kind, asked last.
    release(big_);
    ASSERT_TRUE(eventually([&] { return logged(big_answer_); }, 60s)) << log();
    ASSERT_TRUE(eventually([&] { return held(big_too_); }, 60s)) << "the second repair never began\n" << log();
    std::optional<orvane::test::WindowPixels> report;
    EXPECT_TRUE(eventually([&] {
        report = orvane::test::capture_window(display_->name(), id);
        return report && during && orvane::test::differing_pixels(*before_, *report, heading) > 50 &&
               orvane::test::differing_pixels(*during, *report, heading) > 50;
    }, 60s)) << "the first report never replaced the busy heading";
    EXPECT_FALSE(fs::exists(small_copy_));
    EXPECT_FALSE(logged(kind_answer_));

    // The answers came in the order of the calls.
    release(big_too_);
    ASSERT_TRUE(eventually([&] {
        const std::string text = log();
        const std::size_t at = text.find(kind_answer_);
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    }, 60s)) << log();
    EXPECT_TRUE(logged(kind_answer_ + "piccolo.txt | grande-bis.gz | grande.gz\n")) << log();

    // What was on screen during the first repair was the busy heading, not one of the reports.
    auto last = orvane::test::capture_window(display_->name(), id);
    ASSERT_TRUE(during && report && last);
    EXPECT_GT(orvane::test::differing_pixels(*during, *report, heading), 50);
    EXPECT_GT(orvane::test::differing_pixels(*during, *last, heading), 50);

    EXPECT_TRUE(holds_cut_gzip_content(big_copy_, kLargeInput));
    EXPECT_TRUE(holds_cut_gzip_content(big_too_copy_, kLargeInput));
    EXPECT_EQ(read_text(small_copy_), "ciao\uFFFD mondo\n");
    close_window(id);
    EXPECT_EQ(app_->wait(60s), std::optional<int>(0));
}

// A start while a repair runs hands over to the running window at once. Closing the window during
// a repair: the window goes at once, that repair finishes its copy, the one queued behind it never
// starts, and the program ends with 0. A start meanwhile is a new instance with its own window.
TEST_F(LargeRepairTest, AStartHandsOverAndAClosingEndsTheProgramOnceTheRunningCopyIsComplete) {
    const std::string id = start_repairs();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return logged(busy_) && held(big_); }, 60s)) << log();

    click_minimise(id);
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Iconic") != std::string::npos; }, 60s));
    auto second = start("second.log");
    EXPECT_EQ(second->wait(60s), std::optional<int>(0)) << read_text(home() / "second.log");
    // Handed over at once, while the repair runs: the window asks for attention and stays minimised.
    EXPECT_TRUE(eventually([&] { return asks_for_attention(id); }, 60s));
    EXPECT_NE(wm_state(id).find("Iconic"), std::string::npos);
    display_->x(fmt::format("xdotool windowactivate --sync {}", id));
    EXPECT_TRUE(eventually([&] { return wm_state(id).find("Normal") != std::string::npos; }, 60s));

    // Closed while the second large repair runs.
    release(big_);
    ASSERT_TRUE(eventually([&] { return logged(big_answer_); }, 60s)) << log();
    ASSERT_TRUE(eventually([&] { return held(big_too_); }, 60s)) << "the second repair never began\n" << log();
    close_window(id);
    EXPECT_TRUE(eventually([&] { return display_->x(fmt::format("xdotool search --name '{}'", title)).empty(); }, 60s))
        << "the window stayed while the repair ran";
    // Without the repairs' scenario: this page only shows.
    auto third = start("third.log", "plain");
    page_report("third.log");
    EXPECT_TRUE(third->running()) << read_text(home() / "third.log");
    const std::string shown = main_window_id();
    EXPECT_FALSE(shown.empty()) << "no window after the start";
    EXPECT_TRUE(app_->running()) << "the program ended before its repair";
    EXPECT_FALSE(fs::exists(big_too_copy_));

    release(big_too_);
    EXPECT_EQ(app_->wait(60s), std::optional<int>(0));
    EXPECT_TRUE(holds_cut_gzip_content(big_copy_, kLargeInput));
    EXPECT_TRUE(holds_cut_gzip_content(big_too_copy_, kLargeInput));
    EXPECT_FALSE(fs::exists(small_copy_));

    // The new instance is the one a later start hands over to.
    auto fourth = start("fourth.log");
    EXPECT_EQ(fourth->wait(60s), std::optional<int>(0)) << read_text(home() / "fourth.log");
    EXPECT_EQ(display_->x(fmt::format("xdotool search --name '{}'", title)), shown + "\n");
    close_window(shown);
    EXPECT_EQ(third->wait(60s), std::optional<int>(0));
}

namespace {

// Text in UTF-16 with its byte order mark: the text engine writes it again as UTF-8, so a repaired
// copy appears beside the input.
orvane::core::Bytes utf16_text() {
    orvane::core::Bytes data{0xFF, 0xFE};
    for (char c : std::string("caff\u00e8 e cornetto\n")) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(0);
    }
    return data;
}

const std::string replacement = "\xEF\xBF\xBD";

}  // namespace

// Linux names are bytes: a name that is not UTF-8 reaches the commands unchanged from a drop and
// from the file dialog, is shown with U+FFFD, and its copy lands beside it.
TEST_F(WindowTest, NamesThatAreNotUtf8AreRepairedFromADropAndFromTheDialog) {
    fs::path folder = home() / "scelti";
    fs::create_directories(folder);
    fs::path input = folder / "caf\xE9 lungo.txt";
    orvane::test::write_file(input, utf16_text());
    const std::string shown = "caf" + replacement + " lungo";
    // The copies beside the input, by the names a person sees.
    auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path() != input) names.push_back(orvane::core::utf::decode_utf8_lossy(entry.path().filename().native()));
        }
        return names;
    };

    auto app = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowmove {} 400 100", id));
    drop_file(input, id, "first.log");
    EXPECT_EQ(probe_line("first.log", "result " + shown), "result " + shown + ".txt \u2014 sconosciuto") << log("first.log");
    EXPECT_EQ(probe_line("first.log", "saved "), "saved Salvato in: " + (folder / (shown + ".orvane.txt")).string()) << log("first.log");
    EXPECT_EQ(copies(), std::vector<std::string>{shown + ".orvane.txt"});
    close_window(id);
    ASSERT_EQ(app->wait(60s), std::optional<int>(0));
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != input) fs::remove(entry.path());
    }

    // The dialog opens in the working folder, where the one file is the input, already selected.
    fs::create_directories(home() / "config" / "glib-2.0" / "settings");
    orvane::test::write_file(home() / "config" / "glib-2.0" / "settings" / "keyfile",
                             orvane::test::bytes("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n"));
    auto picking = start("pick.log", "pick", folder);
    page_report("pick.log");
    std::string dialog;
    ASSERT_TRUE(eventually([&] {
        dialog = display_->x("xdotool search --name '^Scegli il file da riparare$'");
        dialog = dialog.substr(0, dialog.find('\n'));
        return !dialog.empty();
    }, 60s));
    // The key picks the selected file once the dialog has listed the folder; until then it does
    // nothing, and the dialog stays.
    EXPECT_TRUE(eventually([&] {
        display_->x(fmt::format("xdotool windowactivate --sync {} key --clearmodifiers Return", dialog));
        return eventually([&] { return display_->x("xdotool search --onlyvisible --name '^Scegli il file da riparare$'").empty(); }, 2s);
    }, 60s)) << "the dialog stayed";
    EXPECT_EQ(probe_line("pick.log", "result " + shown), "result " + shown + ".txt \u2014 sconosciuto") << log("pick.log");
    EXPECT_TRUE(eventually([&] { return copies() == std::vector<std::string>{shown + ".orvane.txt"}; }, 60s));
    const orvane::core::Bytes original = utf16_text();
    EXPECT_EQ(read_text(input), std::string(original.begin(), original.end()));
    close_window(main_window_id());
    EXPECT_EQ(picking->wait(60s), std::optional<int>(0));
}

// At the smallest size and at the first one, in both languages, nothing sticks out of the window
// or of its box and nothing scrolls sideways; the sidebar scrolls down to its whole foot; a repair
// finished at the smallest size is in view.
TEST_F(WindowTest, TheLayoutHoldsFromTheSmallestSizeUp) {
    fs::path input = home() / "da riparare.txt";
    orvane::test::write_file(input, utf16_text());
    auto app = start("first.log");
    std::string report = page_report("first.log");
    EXPECT_NE(report.find("orvane-shell: emoji colour\n"), std::string::npos) << report;
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowmove {} 300 100", id));
    for (auto [w, h] : {std::pair(940, 640), std::pair(1200, 820)}) {
        display_->x(fmt::format("xdotool windowsize {} {} {}", id, w, h));
        for (const char* lang : {"it", "en"}) {
            std::string line = probe_line("first.log", fmt::format("layout {}x{} {} ", w, h, lang));
            EXPECT_EQ(line, fmt::format("layout {}x{} {} ok", w, h, lang));
        }
        if (w == 940) {
            screenshot("small.png");
            drop_file(input, id, "first.log");
            EXPECT_EQ(probe_line("first.log", "result-seen 940x640 "), "result-seen 940x640 yes") << log("first.log");
            screenshot("small-result.png");
        }
    }
    close_window(id);
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

// The report form's select is drawn by the page in both themes: its box in the theme's colours
// under the theme's text, as the style sheet says, not the toolkit's light box, and its arrow once
// at the right, the rest of the box plain.
TEST_F(WindowTest, TheSelectIsDrawnInThePageTheme) {
    struct Case {
        const char* theme;
        const char* text;
        const char* box;
    };
    for (const Case& c : {Case{"dark", "rgb(243, 232, 221)", "rgba(20, 15, 13, 0.6)"}, Case{"light", "rgb(42, 33, 27)", "rgb(255, 255, 255)"}}) {
        SCOPED_TRACE(c.theme);
        const std::string log_name = fmt::format("{}.log", c.theme);
        auto app = start(log_name, fmt::format("select-{}", c.theme));
        page_report(log_name);
        std::string line = probe_line(log_name, "select ");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("select (rgb[^ ]+ [^ ]+ [^ ]+) on (.+) appearance (\\w+) box (\\d+) (\\d+) (\\d+) (\\d+)"))) << line;
        EXPECT_EQ(m[1], c.text);
        EXPECT_EQ(m[2], c.box);
        EXPECT_EQ(m[3], "none");
        const int x = std::stoi(m[4]), y = std::stoi(m[5]), w = std::stoi(m[6]), h = std::stoi(m[7]);
        ASSERT_GT(w, 300);
        // The box's top padding, and a band across its middle between the text and the arrow:
        // the box's own colour, one and the same. Where the arrow is drawn, 14 px from the right
        // edge, 12 px wide. Sampled until the screen shows all that, or the wait ends.
        std::vector<std::array<int, 3>> top, middle, arrow;
        int plain = 0;
        // White in the light theme, within a level of rounding that differs between the web view's
        // painters; the toolkit's own light grey (246, 245, 244) stays out.
        const auto themed = [&](int sum) { return std::string(c.theme) == "dark" ? sum < 3 * 80 : sum >= 3 * 253; };
        eventually([&] {
            top = samples(x + 4, y + 3, w - 60, 5, 1);
            middle = samples(x + w / 2, y + h / 2 - 6, w / 2 - 50, 12, 1);
            arrow = samples(x + w - 26, y + h / 2 - 4, 12, 8, 1);
            if (top.size() + middle.size() + arrow.size() != 3) return false;
            plain = top[0][0] + top[0][1] + top[0][2];
            bool same = true;
            for (int k = 0; k < 3; ++k) same = same && std::abs(middle[0][k] - top[0][k]) <= 3;
            return themed(plain) && same && std::abs(arrow[0][0] + arrow[0][1] + arrow[0][2] - plain) > 3 * 15;
        }, 60s);
        screenshot(fmt::format("select-{}.png", c.theme));
        ASSERT_EQ(top.size() + middle.size() + arrow.size(), 3u);
        EXPECT_TRUE(themed(plain)) << plain;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(middle[0][k], top[0][k], 3) << "channel " << k;
        EXPECT_GT(std::abs(arrow[0][0] + arrow[0][1] + arrow[0][2] - plain), 3 * 15) << "no arrow at the right";
        close_window(main_window_id());
        EXPECT_EQ(app->wait(60s), std::optional<int>(0));
    }
}

TEST_F(WindowTest, TheWindowShowsAtOnceAndItsPageStartsInItsThemeWithoutABlink) { expect_steady_start(); }

class BareWindowTest : public WindowTest {
protected:
    bool window_manager() const override { return false; }
};

// The same without a window manager: nothing then stands between the window and the screen.
TEST_F(BareWindowTest, TheWindowShowsAtOnceAndItsPageStartsInItsThemeWithoutABlink) { expect_steady_start(); }

// Without a compositor the frameless window has edges of its own: dragging its lower right corner
// and its left side resizes it.
TEST_F(WindowTest, TheWindowResizesByItsOwnEdges) {
    auto app = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowmove --sync {} 200 100", id));
    // Pressed at (x, y), then held at (x + dx, y + dy) until the window has the size `done` waits
    // for: the pointer's moves before the window manager takes the resize are its to catch up on.
    auto drag = [&](int x, int y, int dx, int dy, auto done) {
        display_->x(fmt::format("xdotool mousemove --sync {} {} mousedown 1", x, y));
        int step = 0;
        const bool resized = eventually([&] {
            ++step;
            display_->x(fmt::format("xdotool mousemove --sync {} {}", x + dx + step % 2, y + dy));
            display_->x(fmt::format("xdotool mousemove --sync {} {}", x + dx, y + dy));
            return done();
        }, 60s);
        display_->x("xdotool mouseup 1");
        return resized;
    };
    auto [x, y] = origin(id);
    EXPECT_TRUE(drag(x + 1200 - 2, y + 820 - 2, 80, 40, [&] { Geometry g = geometry(id); return g.width == 1280 && g.height == 860; }))
        << geometry(id).width << "x" << geometry(id).height;
    std::tie(x, y) = origin(id);
    EXPECT_TRUE(drag(x + 1, y + 300, -100, 0, [&] { return geometry(id).width == 1380; })) << geometry(id).width;
    EXPECT_EQ(geometry(id).height, 860);
    close_window(id);
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

// A second start shows the window without restoring it from the task bar.
TEST_F(WindowTest, ASecondStartLeavesAMinimisedWindowMinimised) {
    auto first = start("first.log");
    page_report("first.log");
    std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowminimize --sync {}", id));
    ASSERT_TRUE(eventually([&] { return wm_state(id).find("Iconic") != std::string::npos; }, 60s));
    auto second = start("second.log");
    EXPECT_EQ(second->wait(60s), std::optional<int>(0)) << log("second.log");
    // The hand-over has been served once the window asks for attention; it is still minimised.
    EXPECT_TRUE(eventually([&] { return asks_for_attention(id); }, 60s)) << display_->x("xprop -id " + id + " WM_HINTS");
    EXPECT_NE(wm_state(id).find("Iconic"), std::string::npos);
    EXPECT_TRUE(first->running());
    display_->x(fmt::format("xdotool windowactivate --sync {}", id));
    close_window(id);
    EXPECT_EQ(first->wait(60s), std::optional<int>(0));
}

// A new window, a link and an assignment of the location away from the program's own page are
// all refused; the page stays.
TEST_F(WindowTest, TheViewStaysOnTheProgramsPage) {
    auto app = start("first.log", "navigate");
    page_report("first.log");
    EXPECT_EQ(probe_line("first.log", "window.open "), "window.open null");
    EXPECT_EQ(probe_line("first.log", "still "), "still here") << log("first.log");
    EXPECT_EQ(log("first.log").find("orvane-shell: pagehide"), std::string::npos);
    EXPECT_EQ(display_->x(fmt::format("xdotool search --name '{}'", title)), main_window_id() + "\n");
    close_window(main_window_id());
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}

namespace {

// What the sampler saw of a start (orvane_screen_sample frames).
struct StartFrames {
    long first_page = -1;
    long whole = -1;
    int pieces = -1;
    std::string text;
};

StartFrames parse_frames(const std::string& out) {
    StartFrames f;
    f.text = out;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("first-page (-?\\d+)"))) f.first_page = std::stol(m[1]);
    if (std::regex_search(out, m, std::regex("whole (-?\\d+)"))) f.whole = std::stol(m[1]);
    if (std::regex_search(out, m, std::regex("pieces (-?\\d+)"))) f.pieces = std::stoi(m[1]);
    return f;
}

}  // namespace

class FirstFrameTest : public WindowTest {
protected:
    // A new user's start, the screen sampled every 20 ms from the window's showing until the page
    // has settled (its fonts and pictures loaded, the automatic update check over): the first
    // frame with the page on it is already the settled page, with nothing drawn before it in the
    // fallback font, without a picture, or laid out otherwise.
    void expect_whole_first_frame() {
        const fs::path stop = home() / "settled";
        std::string out;
        std::thread watch([&] {
            orvane::test::run(fmt::format("DISPLAY={} timeout 150 {} frames '{}' '{}'", display_->name(), ORVANE_SCREEN_SAMPLE, title,
                                          stop.string()),
                              &out);
        });
        // The dark theme, a new user's, from the first frame to the last.
        auto app = start("first.log", "dark");
        const std::string settled = probe_line("first.log", "after-update-check ", 120s);
        orvane::test::write_file(stop, orvane::test::bytes("settled"));
        watch.join();
        EXPECT_EQ(settled, "after-update-check quiet") << log("first.log");
        const StartFrames frames = parse_frames(out);
        EXPECT_GE(frames.first_page, 0) << frames.text;
        EXPECT_EQ(frames.whole, frames.first_page) << frames.text;
        EXPECT_EQ(frames.pieces, 0) << frames.text;
        close_by_page(main_window_id());
        EXPECT_EQ(app->wait(30s), std::optional<int>(0));
    }
};

TEST_F(FirstFrameTest, ThePagesFirstFrameIsWhole) { expect_whole_first_frame(); }

class BareFirstFrameTest : public FirstFrameTest {
protected:
    bool window_manager() const override { return false; }
};

TEST_F(BareFirstFrameTest, ThePagesFirstFrameIsWhole) { expect_whole_first_frame(); }

namespace {

// The page's own check of every text of the result area: each line of a text begins after a space
// or a hyphen (a name is never broken inside a word, let alone one letter a line), a text wider than
// its box ends in an ellipsis, a severity tag and an outcome word stay on one line, a name or a
// detail keeps room for a few words, and nothing leaves the panel.
const char* const readable_check = R"JS(
window.resultFaults = () => {
  const faults = [];
  const label = (el) => el.className + ':' + el.textContent.slice(0, 24);
  const lines = (el) => {
    let text = '';
    const tops = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      for (let i = 0; i < node.length; ++i) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getClientRects()[0];
        if (box && box.width > 0) tops.push({ at: text.length + i, top: box.top, height: box.height });
      }
      text += node.data;
    }
    const starts = [];
    for (let k = 1; k < tops.length; ++k) {
      if (tops[k].top > tops[k - 1].top + tops[k - 1].height / 2) starts.push([tops[k - 1].at, tops[k].at]);
    }
    return { text, starts };
  };
  const texts = document.querySelectorAll('#result-area :is(h3, .issue > span, .row .fname, .row .conf, .savedline span, p.fmt), #recent-list .row > *');
  for (const el of texts) {
    const edge = el.closest('.result, .recent').getBoundingClientRect().right;
    const { text, starts } = lines(el);
    for (const [before, at] of starts) {
      if (!/[\s-]/.test(text.slice(before, at + 1))) faults.push('broken ' + label(el) + ' at ' + at);
    }
    const one = el.matches('.sev, .badge, #result-area .row > .conf:nth-child(3)');
    if (one && starts.length > 0) faults.push('wrapped ' + label(el));
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis') faults.push('spills ' + label(el));
    if (el.getBoundingClientRect().right > edge + 0.5) faults.push('outside ' + label(el));
    if (el.matches('.row .fname, #result-area .row > .conf:last-child') && el.getBoundingClientRect().width < 100) faults.push('narrow ' + label(el));
  }
  return faults;
};
)JS";

}  // namespace

// A single file's report and a folder's details in the real window at the smallest and at the
// first size, in both languages and themes, with long real names: every text reads whole.
TEST_F(WindowTest, ReportsReadWholeFromTheSmallestSizeUp) {
    const fs::path folder = home() / "Documenti dell'ufficio contabilità 2024";
    fs::create_directories(folder);
    const fs::path text = folder / "Relazione trimestrale vendite Nord-Est 2024 (versione definitiva rivista).txt";
    orvane::test::write_file(text, orvane::test::bytes("Vendite del trimestre\xff in crescita nel Nord-Est\n"));
    orvane::test::write_file(folder / "fotografia_matrimonio_originale_non_compressa_IMG_4521_stampa_grande.jpg",
                             orvane::test::bytes("\xFF\xD8\xFF\xE0 non una foto"));
    orvane::test::write_file(folder / "vuoto.txt", orvane::test::bytes(""));
    // A real compressed file of this machine, cut short.
    auto changelog = orvane::test::read_file("/usr/share/doc/libc6/changelog.Debian.gz");
    changelog.resize(changelog.size() / 2);
    orvane::test::write_file(folder / "Registro delle modifiche della libreria C di sistema, copia parziale.gz", changelog);
    const fs::path go = home() / "go";
    use_scenario(std::string(readable_check) + fmt::format(R"(window.orvaneScenario = async (report, pause) => {{
  for (const size of ['940x640', '1200x820']) {{
    while ((await invoke('path_kind', {{ path: {} + size }})) !== 'file' || innerWidth + 'x' + innerHeight !== size) await pause(100);
    for (const theme of ['dark', 'light']) {{
      applyTheme(theme);
      for (const lang of ['it', 'en']) {{
        applyLang(lang);
        await repairFile({});
        const file = resultFaults();
        await repairFolder({});
        const rows = document.querySelectorAll('#result-area .row').length;
        const all = file.concat(resultFaults());
        report('read ' + size + ' ' + theme + ' ' + lang + ' ' + rows + ' ' + (all.length ? 'bad ' + all.join(' | ') : 'ok'));
      }}
    }}
  }}
}};)",
                                                           js_string(go.string()), js_string(text.string()), js_string(folder.string())));
    auto app = start("first.log");
    page_report("first.log");
    const std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    display_->x(fmt::format("xdotool windowmove {} 100 50", id));
    for (auto [w, h] : {std::pair(940, 640), std::pair(1200, 820)}) {
        const std::string size = fmt::format("{}x{}", w, h);
        display_->x(fmt::format("xdotool windowsize {} {} {}", id, w, h));
        ASSERT_TRUE(eventually([&] { Geometry g = geometry(id); return g.width == w && g.height == h; }, 10s));
        orvane::test::write_file(go.string() + size, orvane::test::bytes("via"));
        for (const char* theme : {"dark", "light"}) {
            for (const char* lang : {"it", "en"}) {
                const std::string line = probe_line("first.log", fmt::format("read {} {} {} ", size, theme, lang), 60s);
                // The folder's four files, and the copies the file repairs saved beside them.
                std::smatch m;
                EXPECT_TRUE(std::regex_match(line, m, std::regex(fmt::format("read {} {} {} (\\d+) ok", size, theme, lang))) &&
                            std::stoi(m[1]) >= 4)
                    << line;
            }
        }
        screenshot("report-" + size + ".png");
    }
    close_window(id);
    EXPECT_EQ(app->wait(30s), std::optional<int>(0));
}

// The panels show the picture behind them blurred under their tint: the main area's panel in a
// view other than the overview, at the default size and after a resize. Judged against the same
// stretch of the window in the overview, where the picture shows bare: the panel keeps its light
// (bare picture's mean under the tint, rgba(15,10,8,.6)) and loses its edges (a blur of 10 px
// leaves a tenth of the differences between neighbouring pixels; the tint alone keeps 0.4).
TEST_F(WindowTest, PanelsShowThePictureBehindThemBlurred) {
    const fs::path go = home() / "go";
    use_scenario(fmt::format(R"(window.orvaneScenario = async (report, pause) => {{
  applyTheme('dark');
  const settle = async () => {{
    do await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    while (document.getAnimations().some((a) => a.playState === 'running'));
  }};
  const go = async (name) => {{ while ((await invoke('path_kind', {{ path: {} + name }})) !== 'file') await pause(100); }};
  for (const size of ['1200x820', '940x640']) {{
    await go(size);
    while (innerWidth + 'x' + innerHeight !== size) await pause(100);
    showView('engines');
    await settle();
    const main = document.querySelector('.main').getBoundingClientRect();
    // Where an element's text ends, not its block.
    const textRight = (el) => {{ const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect().right; }};
    const title = textRight(document.querySelector('#view-engines .view-title'));
    const card = document.querySelector('#view-engines .ecard').getBoundingClientRect();
    showView('home');
    await settle();
    // Right of the overview's hero text and of the title, above the first card: bare picture
    // there in the overview, the empty panel in the other view.
    const left = Math.max(title, textRight(document.querySelector('.hero-text'))) + 24;
    const top = main.top + 8;
    report('region ' + size + ' ' + [left, top, main.right - 24 - left, card.top - 8 - top].map(Math.round).join(' '));
    await go(size + '-engines');
    showView('engines');
    await settle();
    report('engines ' + size);
  }}
}};)",
                             js_string(go.string())));
    auto app = start("first.log");
    page_report("first.log");
    const std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    // The window once it has stopped changing.
    const auto steady = [&] {
        std::optional<orvane::test::WindowPixels> last, now;
        eventually([&] {
            last = std::move(now);
            now = orvane::test::capture_window(display_->name(), id);
            return now && last && now->width == last->width && now->height == last->height && now->values == last->values;
        }, 60s);
        return now;
    };
    struct Look {
        double edges = 0;  // mean difference in luminance between neighbouring pixels
        std::array<double, 3> mean{};
    };
    const auto look = [](const orvane::test::WindowPixels& p, int x0, int y0, int w, int h) {
        const auto channel = [&](int x, int y, int c) { return static_cast<double>((p.values[static_cast<std::size_t>(y * p.width + x)] >> (16 - 8 * c)) & 0xFF); };
        const auto luma = [&](int x, int y) { return (2 * channel(x, y, 0) + 5 * channel(x, y, 1) + channel(x, y, 2)) / 8; };
        Look out;
        for (int y = y0; y < y0 + h - 1; ++y)
            for (int x = x0; x < x0 + w - 1; ++x) out.edges += std::abs(luma(x + 1, y) - luma(x, y)) + std::abs(luma(x, y + 1) - luma(x, y));
        out.edges /= static_cast<double>((w - 1) * (h - 1));
        for (int c = 0; c < 3; ++c) {
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x) out.mean[static_cast<std::size_t>(c)] += channel(x, y, c);
            out.mean[static_cast<std::size_t>(c)] /= static_cast<double>(w * h);
        }
        return out;
    };
    for (auto [w, h] : {std::pair(1200, 820), std::pair(940, 640)}) {
        const std::string size = fmt::format("{}x{}", w, h);
        SCOPED_TRACE(size);
        if (w != 1200) {
            display_->x(fmt::format("xdotool windowsize {} {} {}", id, w, h));
            ASSERT_TRUE(eventually([&] { Geometry g = geometry(id); return g.width == w && g.height == h; }, 60s));
        }
        orvane::test::write_file(go.string() + size, orvane::test::bytes("via"));
        std::smatch m;
        const std::string line = probe_line("first.log", "region " + size + " ");
        ASSERT_TRUE(std::regex_match(line, m, std::regex("region \\S+ (\\d+) (\\d+) (\\d+) (\\d+)"))) << line << log("first.log");
        const int x = std::stoi(m[1]), y = std::stoi(m[2]), rw = std::stoi(m[3]), rh = std::stoi(m[4]);
        ASSERT_GT(rw, 100);
        ASSERT_GT(rh, 40);
        auto bare = steady();
        ASSERT_TRUE(bare && bare->width >= x + rw && bare->height >= y + rh);
        orvane::test::write_file(go.string() + size + "-engines", orvane::test::bytes("via"));
        probe_line("first.log", "engines " + size);
        const Look a = look(*bare, x, y, rw, rh);
        EXPECT_GT(a.edges, 0.5) << "no picture to judge by";
        const std::array<double, 3> tint{15, 10, 8};
        const auto frosted = [&](const Look& b) {
            bool lit = true;
            for (std::size_t c = 0; c < 3; ++c) lit = lit && std::abs(b.mean[c] - (0.4 * a.mean[c] + 0.6 * tint[c])) <= 4;
            return lit && b.edges < 0.2 * a.edges;
        };
        // A resize's blur may come a few frames after the view: the window is read until it shows
        // the panel frosted, or a minute has passed.
        Look b;
        eventually([&] {
            auto panel = steady();
            if (!panel || panel->width < x + rw || panel->height < y + rh) return false;
            b = look(*panel, x, y, rw, rh);
            return frosted(b);
        }, 60s);
        screenshot("panel-" + size + ".png");
        EXPECT_LT(b.edges, 0.2 * a.edges) << "the picture behind the panel is not blurred";
        for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(b.mean[c], 0.4 * a.mean[c] + 0.6 * tint[c], 4) << "channel " << c;
    }
    close_window(id);
    EXPECT_EQ(app->wait(60s), std::optional<int>(0));
}
