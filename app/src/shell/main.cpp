// Start-up of the desktop program: plugins, the command dispatcher, the compiled-in context built
// on a thread of its own, the application on the first thread, and its event loop.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "commands.h"
#include "shell/config.h"
#include "shell/shell.h"

namespace orvane::app {

namespace {

// What leaves app_main unhandled: the text goes to standard error and the process ends with 101.
struct Failure {
    std::string message;
};

constexpr std::size_t context_stack = 8u << 20;

shell::Context context_thread_body() { return shell::generated_context(shell::compiled_assets()); }

void* context_thread_entry(void* out) {
    try {
        *static_cast<std::optional<shell::Context>*>(out) = context_thread_body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
        std::fflush(stderr);
        _exit(101);
    }
    return nullptr;
}

std::expected<shell::Context, Failure> build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, context_stack);
    std::optional<shell::Context> context;
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_entry, &context);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(Failure{std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)});
    }
    pthread_setname_np(thread, "orvane-context");
    rc = pthread_join(thread, nullptr);
    if (rc != 0) return std::unexpected(Failure{std::strerror(rc)});
    return std::move(*context);
}

}  // namespace

GtkWindow* main_window(shell::Shell& app) { return app.window("main"); }

void on_second_instance(shell::Shell& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    GtkWindow* window = main_window(app);
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return;
    // On X a focus request to a minimised window restores it, and a second start must not: the
    // window then only asks for attention in the task bar.
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) {
        gtk_window_set_urgency_hint(window, TRUE);
        return;
    }
    // The server's own time counts as user activity, so the window manager lets it take focus.
    guint32 time = GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gdk_window_focus(gdk, time);
}

std::expected<int, Failure> app_main(std::vector<std::string> args) {
    shell::Builder builder;
    builder.single_instance_plugin(&on_second_instance).dialog_plugin().updater_plugin().invoke_handler(&invoke_handler);

    auto context = build_context();
    if (!context) return std::unexpected(context.error());

    auto app = builder.build(std::move(*context), args);
    if (!app) return std::unexpected(Failure{"errore nell'avvio di Orvane: " + app.error()});

    int code = (*app)->run();
    if ((*app)->restart_requested()) {
        (*app)->release_instance();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        app->reset();
        ::execv("/proc/self/exe", argv.data());
        return std::unexpected(Failure{std::string("cannot restart: ") + std::strerror(errno)});
    }
    return code;
}

}  // namespace orvane::app

namespace {

int run_app(std::vector<std::string> args) {
    try {
        auto code = orvane::app::app_main(std::move(args));
        if (!code) {
            std::fprintf(stderr, "%s\n", code.error().message.c_str());
            return 101;
        }
        return *code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }
}

// Whether the machine has a GPU render node. Without one the web view's GPU painter runs on a
// software rasteriser, compiling its many shaders there before the first frame, and the page's
// first whole frame waits seconds on it; the library's CPU painter draws the same page sooner.
bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the web process takes its environment from this one.
    if (!has_render_node()) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    const int code = run_app(std::vector<std::string>(argv, argv + argc));
    // An update task may still run on its detached thread, inside the TLS library: the libraries'
    // exit-time clean-up would pull that library from under it. Nothing of ours needs it.
    std::fflush(nullptr);
    std::_Exit(code);
}
