/*
 * Carries out the desktop actions through GLib: revealing paths through the session bus's
 * FileManager1 service, falling back to the default handler, launching URIs, and choosing a usable
 * desktop or temporary folder. GObj, GChars and the GError deleter own what GLib returns, so each
 * early return frees it.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <memory>

#include <gio/gio.h>

#include "formats/utf.h"
#include "fs.h"

namespace orvane::app::platform {

namespace {

template <class T>
struct GObjectFree {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectFree<T>>;

struct GFreeChars {
    void operator()(gchar* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeChars>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Long enough for a file manager that the bus starts on demand.
constexpr int kFileManagerTimeoutMs = 10000;

// A private connection per call: nothing is kept between commands.
bool ask_file_manager(const char* method, const char* uri) {
    GError* raw_error = nullptr;
    // Each step that fails returns at once, so raw_error is null again when the next call takes
    // it.
    GChars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!address) return false;
    // MESSAGE_BUS_CONNECTION makes the new connection register with the bus, which a method call
    // to a named service needs.
    GObj<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    error.reset(raw_error);
    if (!bus) return false;
    const gchar* uris[] = {uri, nullptr};
    // The call sends one URI in the array and an empty startup id; only whether a reply came back
    // is used.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr,
        &raw_error);
    error.reset(raw_error);
    // The connection is closed before its last reference drops, whether or not the call succeeded.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void launch_default(const char* uri) {
    GError* raw_error = nullptr;
    g_app_info_launch_default_for_uri(uri, nullptr, &raw_error);
    if (raw_error) g_error_free(raw_error);
}

// An existing folder whose name can travel to the page as it is.
bool usable_folder(const std::filesystem::path& p) {
    return !p.empty() && core::utf::is_valid_utf8(std::string_view(p.native())) && core::fs::is_dir(p);
}

}  // namespace

void reveal(const std::filesystem::path& path) {
    const bool folder = core::fs::is_dir(path);
    GObj<GFile> file(g_file_new_for_path(path.c_str()));
    GChars uri(g_file_get_uri(file.get()));
    if (ask_file_manager(folder ? "ShowFolders" : "ShowItems", uri.get())) return;
    // For a file the fallback opens its folder; a folder, or a path without a parent, opens
    // itself.
    GObj<GFile> parent(folder ? nullptr : g_file_get_parent(file.get()));
    GChars target(g_file_get_uri(parent ? parent.get() : file.get()));
    launch_default(target.get());
}

void open_with_default_handler(const std::string& uri) { launch_default(uri.c_str()); }

std::filesystem::path desktop_or_temp_folder() {
    // Each candidate must pass usable_folder, so a desktop folder whose name is not UTF-8 falls
    // through to the next choice.
    if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP); xdg && usable_folder(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::filesystem::path desktop = std::filesystem::path(home) / "Desktop";
        if (usable_folder(desktop)) return desktop;
    }
    return temp_folder();
}

std::filesystem::path temp_folder() { return g_get_tmp_dir(); }

}  // namespace orvane::app::platform
