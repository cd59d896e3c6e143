// A stand-in for the desktop's file manager: owns org.freedesktop.FileManager1 on the session
// bus, appends each call as "METHOD URI" to LOG, and runs COMMAND... once the name is owned,
// ending with the command's exit status.
//
//   orvane_fake_file_manager LOG COMMAND...

#include <cstdio>

#include <gio/gio.h>

namespace {

// Introspection data for the served interface: three methods, each taking an array of strings and
// one string, with no return value.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

const char* g_log_path;
char** g_command;
GMainLoop* g_loop;
// The exit status starts at 1, so a loop that quits before the command ends, after a lost name or
// a failed spawn, reports failure.
int g_status = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    // The "&s" form borrows the startup id from params; the array iterator is allocated and must
    // be freed below.
    g_variant_get(params, "(as&s)", &uris, &startup_id);
    // The log is reopened in append mode on every call, one line per URI, so each call's lines are
    // on disk before the reply goes back.
    if (FILE* log = std::fopen(g_log_path, "a")) {
        const gchar* uri;
        while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(log, "%s %s\n", method, uri);
        std::fclose(log);
    }
    g_variant_iter_free(uris);
    // A null value replies with an empty tuple, so the caller gets its answer instead of waiting
    // for a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_child_exit(GPid pid, gint status, gpointer) {
    // Zero only when the command exited normally with status 0; any other ending, including a
    // signal, gives 1.
    g_status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    g_spawn_close_pid(pid);
    g_main_loop_quit(g_loop);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    GPid pid;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD is needed for the child watch to collect the status; starting only after
    // the name is owned means the command finds the file manager already on the bus.
    if (!g_spawn_async(nullptr, g_command, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                                G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &pid, &error)) {
        std::fprintf(stderr, "fake file manager: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(g_loop);
        return;
    }
    g_child_watch_add(pid, on_child_exit, nullptr);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
    // With DO_NOT_QUEUE an existing owner makes the claim fail at once, instead of waiting in line
    // for the name.
    std::fprintf(stderr, "fake file manager: no session bus, or the name is taken\n");
    g_main_loop_quit(g_loop);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // The object is registered when the bus connection is ready, before the name is acquired, so
    // calls find it as soon as the name is visible.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 marks a usage error, distinct from the command's 0 or 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOG COMMAND...\n", argv[0]);
        return 2;
    }
    g_log_path = argv[1];
    g_command = argv + 2;
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                   on_name_acquired, on_name_lost, nullptr, nullptr);
    g_main_loop_run(g_loop);
    return g_status;
}
