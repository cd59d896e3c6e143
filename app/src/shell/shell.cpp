#include "shell/shell.h"

#include <atomic>
#include <map>
#include <cstring>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "arguments.h"
#include "shell/command_thread.h"
#include "shell/dialogs.h"
#include "shell/frame_edges.h"
#include "shell/navigation.h"
#include "shell/permissions.h"

namespace orvane::app::shell {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The async commands keep this beyond the loop's end; calls then do nothing.
class ShellHandle : public AppHandle {
public:
    ShellHandle(Shell* shell, std::shared_ptr<bool> alive) : shell_(shell), alive_(std::move(alive)) {}
    void exit(int code) override {
        post_to_main([shell = shell_, alive = alive_, code] {
            if (*alive) shell->quit(code);
        });
    }
    void restart() override {
        post_to_main([shell = shell_, alive = alive_] {
            if (*alive) shell->request_restart();
        });
    }

private:
    Shell* shell_;
    std::shared_ptr<bool> alive_;
};

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json string_list(std::span<const std::string> items) {
    Json list = Json::array();
    for (const auto& s : items) list.push_back(s);
    return list;
}

}  // namespace

namespace {

void queue_on_loop(GMainContext* loop, std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), drop_posted);
    g_source_attach(source, loop);
    g_source_unref(source);
}

// After the events already queued, even when called on the loop's thread.
void post_to_main_later(std::function<void()> work) { queue_on_loop(g_main_context_default(), std::move(work)); }

}  // namespace

void post_to_main(std::function<void()> work) {
    GMainContext* loop = g_main_context_default();
    // Only the thread that runs the loop holds its context; any other thread queues the work,
    // even while the loop is momentarily idle and the context could be taken.
    if (g_main_context_is_owner(loop)) {
        work();
        return;
    }
    queue_on_loop(loop, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Bridge: the page's calls, the custom scheme, window events.

struct Shell::Bridge {
    Shell* shell;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::map<std::string, int, std::less<>> listened;  // event name -> listeners in the page
    bool drag_inside = false;
    bool drop_pending = false;
    bool leave_pending = false;

    struct Job {
        const AssetTable* table;
        std::string path;
        std::optional<ServedAsset> served;
    };


    // One reply to one page call, answered once, always on the first thread.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* js;  // the context the page's message arrived in; makes the reply value
        std::shared_ptr<bool> alive;
        std::atomic<bool> answered{false};
        // The last holder may be a command's worker thread; WebKit objects belong to the first.
        // Once the window has gone they are left to the end of the process.
        ~Pending() {
            post_to_main([r = reply, js = js, alive = alive] {
                if (!alive || !*alive) return;
                webkit_script_message_reply_unref(r);
                g_object_unref(js);
            });
        }
    };

    static void answer(const std::shared_ptr<bool>& alive, const std::shared_ptr<Pending>& pending,
                       const Reply& result) {
        if (pending->answered.exchange(true)) return;
        Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
        std::string text = json_text(envelope);
        post_to_main([alive, pending, text = std::move(text)] {
            if (!*alive) return;
            JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    }

    bool local_origin() const {
        const char* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
        std::string prefix = fmt::format("{}://{}/", shell->context_.scheme, shell->context_.scheme_host);
        return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
    }

    void handle_message(const std::string& text, const std::shared_ptr<Pending>& pending) {
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
            answer(alive, pending, std::unexpected(std::string("invalid message from the page")));
            return;
        }
        const std::string& kind = message["kind"].get_ref<const std::string&>();
        if (kind == "whole") {
            shell->show_page_after_next_frame();
            answer(alive, pending, Json());
            return;
        }
        if (kind == "command") {
            if (!message.contains("name") || !message["name"].is_string()) {
                answer(alive, pending, std::unexpected(std::string("invalid message from the page")));
                return;
            }
            CommandMessage command;
            command.command = message["name"].get<std::string>();
            if (message.contains("bytes") && message["bytes"].is_array()) {
                std::vector<std::uint8_t> bytes;
                for (const auto& b : message["bytes"]) {
                    bytes.push_back(b.is_number_unsigned() ? static_cast<std::uint8_t>(b.get<unsigned>() & 0xFF) : 0);
                }
                command.payload = std::move(bytes);
            } else if (message.contains("args")) {
                command.payload = message["args"];
            }
            command.respond = [alive = alive, pending](Reply reply) { answer(alive, pending, reply); };
            command.app = shell->handle_;
            shell->commands_->push(std::move(command));
            return;
        }
        if (kind == "shell" && message.contains("area") && message["area"].is_string() && message.contains("op") &&
            message["op"].is_string()) {
            const std::string& area = message["area"].get_ref<const std::string&>();
            const std::string& op = message["op"].get_ref<const std::string&>();
            Json args = message.contains("args") && message["args"].is_object() ? message["args"] : Json::object();
            auto admitted = admit(shell->context_.permissions, area, op, shell->context_.window.label, local_origin());
            if (!admitted) {
                answer(alive, pending, std::unexpected(admitted.error()));
                return;
            }
            run_operation(area, op, args, [alive = alive, pending](Reply reply) { answer(alive, pending, reply); });
            return;
        }
        answer(alive, pending, std::unexpected(std::string("invalid message from the page")));
    }

    void run_operation(const std::string& area, const std::string& op, const Json& args, Responder respond) {
        GtkWindow* window = shell->window_ ? GTK_WINDOW(shell->window_) : nullptr;
        if (area == "event") {
            if (!args.contains("event") || !args["event"].is_string()) {
                respond(std::unexpected(std::string("event name missing")));
                return;
            }
            std::string event = args["event"].get<std::string>();
            if (op == "listen") {
                ++listened[event];
            } else if (auto it = listened.find(event); it != listened.end() && --it->second <= 0) {
                listened.erase(it);
            }
            respond(Json());
            return;
        }
        if (area == "window") {
            if (!window) {
                respond(std::unexpected(std::string("the window is gone")));
                return;
            }
            if (op == "minimize") {
                gtk_window_iconify(window);
            } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
                if (gtk_window_is_maximized(window))
                    gtk_window_unmaximize(window);
                else
                    gtk_window_maximize(window);
            } else if (op == "close") {
                gtk_window_close(window);
            } else if (op == "start_dragging") {
                start_dragging(window);
            }
            respond(Json());
            return;
        }
        if (area == "dialog") {
            if (op == "open")
                show_open_dialog(window, args, std::move(respond));
            else
                show_question(window, args, std::move(respond));
            return;
        }
        respond(std::unexpected(fmt::format("{}.{} is not offered", area, op)));
    }

    static void start_dragging(GtkWindow* window) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }

    // Script message handler: every call of the page arrives here, on the first thread.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        auto pending = std::make_shared<Pending>();
        pending->alive = self->alive;
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        // Only the program's own page is answered; a page from anywhere else gets a refusal.
        if (!self->local_origin()) {
            answer(self->alive, pending, std::unexpected(std::string("calls are accepted only from the program's own page")));
            return TRUE;
        }
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        self->handle_message(text ? text : "", pending);
        g_free(text);
        return TRUE;
    }

    // orvane://app/<path>: decoded off the first thread, answered on it.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
        std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
        std::string path = parsed ? g_uri_get_path(parsed) : "";
        if (parsed) g_uri_unref(parsed);
        if (host != self->shell->context_.scheme_host) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such host: %s", host.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GTask* task = g_task_new(request, nullptr, &Bridge::on_served, nullptr);
        g_task_set_task_data(task, new Job{self->shell->context_.assets, std::move(path), std::nullopt},
                             [](gpointer p) { delete static_cast<Job*>(p); });
        g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer job_data, GCancellable*) {
            auto* job = static_cast<Job*>(job_data);
            job->served = serve_request(*job->table, job->path);
            g_task_return_boolean(t, TRUE);
        });
        g_object_unref(task);
    }

    static void on_served(GObject* source, GAsyncResult* result, gpointer) {
        auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        if (!job->served) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", job->path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* bytes_vector = new std::vector<std::uint8_t>(std::move(job->served->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_vector->data(), bytes_vector->size(),
                                                   [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                   bytes_vector);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, job->served->content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // A page that never says it is whole still shows: long after its load, since a busy machine
    // may take many seconds to decode the pictures; at once when its load failed or its web
    // process ended.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<Bridge*>(data);
        auto show = [shell = self->shell, alive = self->alive] {
            if (*alive) shell->show_page();
        };
        g_timeout_add_full(G_PRIORITY_DEFAULT, 30000, run_posted, new std::function<void()>(std::move(show)), drop_posted);
    }
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
        static_cast<Bridge*>(data)->shell->show_page();
        return FALSE;
    }
    static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<Bridge*>(data)->shell->show_page();
    }

    // File drags: the page gets drag-enter, drag-leave and drag-drop; the view never opens the file.
    static std::vector<std::string> dropped_paths(GtkSelectionData* data) {
        std::vector<std::string> paths;
        gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
        for (gchar** u = uris; u && *u; ++u) {
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (path) paths.emplace_back(encode_path(path));
            g_free(path);
        }
        g_strfreev(uris);
        return paths;
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        if (!self->drag_inside) {
            self->drag_inside = true;
            GdkAtom target = gtk_drag_dest_find_target(widget, drag, nullptr);
            if (target != GDK_NONE) gtk_drag_get_data(widget, drag, target, time);
        }
        gdk_drag_status(drag, GDK_ACTION_COPY, time);
        return TRUE;
    }

    // GTK signals a leave just before every drop: the page hears of it only when no drop follows.
    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        g_signal_stop_emission_by_name(widget, "drag-leave");
        self->leave_pending = true;
        post_to_main_later([self, alive = self->alive] {
            if (!*alive || !self->leave_pending) return;
            self->leave_pending = false;
            self->drag_inside = false;
            self->shell->emit("drag-leave", Json());
        });
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        self->leave_pending = false;
        self->drop_pending = true;
        GdkAtom target = gtk_drag_dest_find_target(widget, drag, nullptr);
        if (target == GDK_NONE) {
            self->drop_pending = false;
            self->drag_inside = false;
            gtk_drag_finish(drag, FALSE, FALSE, time);
            return TRUE;
        }
        gtk_drag_get_data(widget, drag, target, time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, GtkSelectionData* selection,
                             guint, guint time, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        Json payload{{"paths", string_list(dropped_paths(selection))}, {"position", {{"x", x}, {"y", y}}}};
        if (self->drop_pending) {
            self->drop_pending = false;
            self->drag_inside = false;
            gtk_drag_finish(drag, TRUE, FALSE, time);
            self->shell->emit("drag-drop", payload);
        } else {
            self->shell->emit("drag-enter", payload);
        }
    }
};

// ---------------------------------------------------------------------------------------------

Builder& Builder::single_instance_plugin(SecondInstanceCallback callback) {
    plugins_.push_back("single-instance");
    on_second_instance_ = std::move(callback);
    return *this;
}

Builder& Builder::dialog_plugin() {
    plugins_.push_back("dialog");
    return *this;
}

// Its settings live in the context; the update commands read them when they make an updater.
Builder& Builder::updater_plugin() {
    plugins_.push_back("updater");
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

std::expected<std::unique_ptr<Shell>, std::string> Builder::build(Context context, std::vector<std::string> args) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open display {}", display && *display ? display : "(none)"));
    }
    std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(args), handler_));
    for (const std::string& name : plugins_) {
        if (name != "single-instance") continue;
        shell->on_second_instance_ = on_second_instance_;
        Shell* raw = shell.get();
        auto role = shell->instance_.start(shell->context_.identifier, shell->args_,
                                           [raw](std::vector<std::string> a, std::string cwd) {
                                               if (raw->on_second_instance_) raw->on_second_instance_(*raw, std::move(a), std::move(cwd));
                                           });
        if (!role) return std::unexpected(fmt::format("single-instance: {}", role.error()));
        if (*role == SingleInstance::Role::handed_over) {
            shell.reset();
            std::exit(0);
        }
    }
    return shell;
}

Shell::Shell(Context context, std::vector<std::string> args, CommandHandler handler)
    : context_(std::move(context)), args_(std::move(args)), handler_(std::move(handler)) {
    // Off the first thread, which stays free to draw the window while a command runs. The
    // command thread touches nothing of GTK or WebKit: answers travel back through the loop.
    commands_ = std::make_unique<CommandThread>([handler = handler_](CommandMessage command) {
        Responder respond = command.respond;
        std::string name = command.command;
        if (!handler || !handler(std::move(command))) respond(std::unexpected(fmt::format("Command {} not found", name)));
    });
    bridge_ = std::make_unique<Bridge>();
    bridge_->shell = this;
    handle_ = std::make_shared<ShellHandle>(this, bridge_->alive);

    // Persistent storage in the user's data folder, so the page's local storage survives restarts.
    std::string data_dir = fmt::format("{}/{}", g_get_user_data_dir(), context_.identifier);
    std::string cache_dir = fmt::format("{}/{}", g_get_user_cache_dir(), context_.identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::string scheme(context_.scheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Bridge::on_scheme_request, bridge_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

Shell::~Shell() {
    commands_->stop();
    *bridge_->alive = false;
    instance_.release();
    if (window_) gtk_widget_destroy(window_);
    if (web_context_) g_object_unref(web_context_);
}

GtkWindow* Shell::window(std::string_view label) const {
    if (label != context_.window.label || !window_ || !view_) return nullptr;
    return GTK_WINDOW(window_);
}

void Shell::quit(int code) {
    exit_code_ = code;
    if (window_) {
        gtk_widget_destroy(window_);  // the destroy handler ends the loop
    } else if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void Shell::request_restart() {
    restart_ = true;
    quit(0);
}

void Shell::show_page() {
    if (!cover_) return;
    gtk_widget_destroy(cover_);
    if (view_) {
        webkit_web_view_evaluate_javascript(view_, "window.__ORVANE__ && window.__ORVANE__.__shown();", -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// The view's next drawing holds the frame the page had when it said it was whole: asked for at
// once, so the cover goes within a frame. The cover is a sibling the overlay is drawing, so it goes
// after that drawing; a view that draws nothing still shows a moment later.
void Shell::show_page_after_next_frame() {
    if (!cover_ || !view_) return;
    auto once = std::make_shared<bool>(false);
    auto show = [this, alive = bridge_->alive, once] {
        if (*once || !*alive) return;
        *once = true;
        show_page();
    };
    using Drawn = gboolean (*)(GtkWidget*, cairo_t*, gpointer);
    static const Drawn drawn = +[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
        post_to_main_later(*static_cast<std::function<void()>*>(data));
        g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(drawn), data);
        return FALSE;
    };
    g_signal_connect_data(view_, "draw", G_CALLBACK(drawn), new std::function<void()>(show),
                          +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          static_cast<GConnectFlags>(G_CONNECT_AFTER));
    gtk_widget_queue_draw(GTK_WIDGET(view_));
    g_timeout_add_full(G_PRIORITY_DEFAULT, 200, run_posted, new std::function<void()>(show), drop_posted);
}

void Shell::emit(std::string_view event, const Json& payload) {
    if (!view_ || !bridge_->listened.contains(event)) return;
    std::string script = fmt::format("window.__ORVANE__ && window.__ORVANE__.__emit({}, {});",
                                     json_text(Json(std::string(event))), json_text(payload));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::expected<void, std::string> Shell::create_main_window() {
    const WindowConfig& w = context_.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string title(w.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    bool own_edges = false;
    if (!w.decorations) {
        if (w.shadow && gdk_screen_is_composited(gtk_widget_get_screen(window))) {
            // An empty client-side title bar: no frame from the window manager, while GTK draws
            // the shadow around the window.
            GtkWidget* bar = gtk_event_box_new();
            gtk_widget_set_size_request(bar, -1, 0);
            gtk_window_set_titlebar(GTK_WINDOW(window), bar);
        } else {
            // Without a compositor no shadow can be drawn, and GTK's fallback border would add
            // a visible line around the page.
            gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
            own_edges = w.resizable;
        }
    }
    if (!context_.icon.rgba.empty()) {
        auto* pixels = new std::vector<std::uint8_t>(context_.icon.rgba);
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, context_.icon.width, context_.icon.height,
            context_.icon.width * 4, [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            pixels);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvane", nullptr)) {
        g_object_unref(content);
        gtk_widget_destroy(window);
        return std::unexpected(std::string("cannot register the script message handler"));
    }
    g_signal_connect(content, "script-message-with-reply-received::orvane", G_CALLBACK(&Bridge::on_script_message),
                     bridge_.get());
    std::string script(context_.page_script);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The window tests watch the page through a script of their own, run once the page is parsed.
    if (const char* probe = std::getenv("ORVANE_PAGE_PROBE"); probe && *probe) {
        gchar* text = nullptr;
        if (g_file_get_contents(probe, &text, nullptr, nullptr)) {
            WebKitUserScript* probe_script = webkit_user_script_new(
                text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, probe_script);
            webkit_user_script_unref(probe_script);
            g_free(text);
        }
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Where the library paints on the CPU (see main), a canvas does too: an accelerated one would run
    // on the software rasteriser, and the page's first reading of one costs half a second there.
    if (const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"); cpu && std::strcmp(cpu, "0") != 0)
        webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    // Page console lines on standard output, for whoever starts the program from a terminal.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("ORVANE_PAGE_CONSOLE") != nullptr);

    g_signal_connect(view, "load-changed", G_CALLBACK(&Bridge::on_load_changed), bridge_.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(&Bridge::on_load_failed), bridge_.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Bridge::on_process_ended), bridge_.get());
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Bridge::on_drag_motion), bridge_.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Bridge::on_drag_leave), bridge_.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Bridge::on_drag_drop), bridge_.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Bridge::on_drag_data), bridge_.get());
    connect_script_dialogs(view);
    std::string own = fmt::format("{}://{}/", context_.scheme, context_.scheme_host);
    guard_navigation(view, own);

    GtkWidget* content_widget = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(content_widget), GTK_WIDGET(view));
    // The view draws on, out of sight under the window's own background, until the page says its
    // first frame is whole (see the bridge script); should it never say so, it shows a while after
    // its load has finished all the same.
    GtkWidget* cover = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(cover), GTK_STYLE_CLASS_BACKGROUND);
    gtk_overlay_add_overlay(GTK_OVERLAY(content_widget), cover);
    // Out of sight is not out of reach: presses reach the page underneath.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(content_widget), cover, TRUE);
    g_signal_connect(cover, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Shell*>(data)->cover_ = nullptr; }), this);
    cover_ = cover;
    if (own_edges) add_resize_edges(GTK_WINDOW(window), GTK_OVERLAY(content_widget));
    gtk_container_add(GTK_CONTAINER(window), content_widget);
    // A second start may have asked for attention instead of restoring a minimised window.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Shell*>(data);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         // The last window closed ends the loop.
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    window_ = window;
    view_ = view;

    std::string uri = own + std::string(w.page);
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
    if (w.focus) gtk_window_present(GTK_WINDOW(window));
    return {};
}

int Shell::run() {
    g_idle_add(+[](gpointer data) -> gboolean {
        auto* self = static_cast<Shell*>(data);
        auto created = self->create_main_window();
        if (!created) {
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
            self->setup_failed_ = true;
            gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
    }, this);
    gtk_main();
    // The window is gone, from the screen too, at once. The command under way finishes its copy;
    // the queued commands are dropped, and so are answers to the page that went. A start meanwhile
    // must not hand over to a process with no window left: this one stops being the instance.
    instance_.release();
    *bridge_->alive = false;
    gdk_display_flush(gdk_display_get_default());
    std::atomic<bool> finished{false};
    commands_->close([&finished] {
        finished = true;
        g_main_context_wakeup(nullptr);
    });
    while (!finished) g_main_context_iteration(nullptr, TRUE);
    commands_->stop();
    if (setup_failed_) return 101;
    return exit_code_;
}

}  // namespace orvane::app::shell
