#pragma once

// The window shell: GTK event loop on the first thread, the window "main" with its web view, the
// orvane:// scheme serving the compiled-in assets, the script bridge, the single-instance guard
// and the dialogs.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "shell/config.h"
#include "shell/single_instance.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace orvane::app::shell {

class Shell;
class CommandThread;

using SecondInstanceCallback = std::function<void(Shell& shell, std::vector<std::string> args, std::string cwd)>;
using CommandHandler = std::function<bool(CommandMessage)>;

// Runs `work` on the first thread, between its other events; at once when already there.
void post_to_main(std::function<void()> work);

class Builder {
public:
    Builder& single_instance_plugin(SecondInstanceCallback callback);
    Builder& dialog_plugin();
    Builder& updater_plugin();
    Builder& invoke_handler(CommandHandler handler);

    // Opens the display, sets up the web services, then initialises the plugins in the order
    // they were added. A start that handed over to a running instance ends here with code 0.
    std::expected<std::unique_ptr<Shell>, std::string> build(Context context, std::vector<std::string> args);

private:
    std::vector<std::string> plugins_;
    SecondInstanceCallback on_second_instance_;
    CommandHandler handler_;
};

class Shell {
public:
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the event loop until the last window closes or the program is asked to exit; the
    // result is the process's exit code. On the first ready event the configured window opens.
    int run();

    // The window labelled "main" that holds the web view of that label, if it is open.
    GtkWindow* window(std::string_view label) const;
    std::shared_ptr<AppHandle> handle() const { return handle_; }
    const Context& context() const { return context_; }

    // Whether the loop ended with a request to start the program again.
    bool restart_requested() const { return restart_; }
    const std::vector<std::string>& args() const { return args_; }
    void release_instance() { instance_.release(); }

    void quit(int code);
    void request_restart();

private:
    friend class Builder;
    struct Bridge;
    Shell(Context context, std::vector<std::string> args, CommandHandler handler);

    std::expected<void, std::string> create_main_window();
    void emit(std::string_view event, const Json& payload);
    // Brings the view into sight once its page is whole.
    void show_page();
    void show_page_after_next_frame();

    Context context_;
    std::vector<std::string> args_;
    CommandHandler handler_;
    SecondInstanceCallback on_second_instance_;
    SingleInstance instance_;
    std::shared_ptr<AppHandle> handle_;
    std::unique_ptr<CommandThread> commands_;
    WebKitWebContext* web_context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* cover_ = nullptr;  // over the view until its page is whole
    std::unique_ptr<Bridge> bridge_;
    int exit_code_ = 0;
    bool restart_ = false;
    bool setup_failed_ = false;
};

}  // namespace orvane::app::shell
