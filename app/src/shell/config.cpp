/*
 * Builds the shell's start-up Context from the build's version, the compiled-in updater settings,
 * the permission table, the bridge script and the given asset table. It also decodes the
 * compiled-in window icon into packed 32-by-32 RGBA rows. The icon stays empty, with width and
 * height zero, when the picture is missing, fails to decode or is not 8-bit RGB.
 */
#include "shell/config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/bridge_script.h"
#include "updater_settings.h"

namespace orvane::app::shell {

namespace {

constexpr int icon_size = 32;

// From the small picture compiled in for the purpose: the page's 1086-pixel icon would cost the
// start a decode of several megabytes before the window could show.
WindowIcon load_icon() {
    WindowIcon icon;
    std::span<const std::uint8_t> png = compiled_window_icon();
    if (png.empty()) return icon;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // The loader scales while it decodes, so the full-size picture is never held in memory.
    gdk_pixbuf_loader_set_size(loader, icon_size, icon_size);
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // close runs even after a failed write so the loader is finished; a failure in either step
    // leaves ok false.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // Only 8-bit RGB is taken, because the copy below assumes exactly four one-byte channels per
    // pixel.
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
        // With FALSE an existing alpha channel is kept and a missing one is added as opaque, so
        // every pixel becomes four bytes.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        if (rgba) {
            int w = gdk_pixbuf_get_width(rgba);
            int h = gdk_pixbuf_get_height(rgba);
            int stride = gdk_pixbuf_get_rowstride(rgba);
            const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
            icon.width = w;
            icon.height = h;
            icon.rgba.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
            for (int y = 0; y < h; ++y) {
                // Rows are stepped by the rowstride, which may include padding, but only w*4 bytes
                // of each are copied, so rgba is packed: 32 rows of 128 bytes, 4096 in all.
                const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                icon.rgba.insert(icon.rgba.end(), row, row + static_cast<std::ptrdiff_t>(w) * 4);
            }
            g_object_unref(rgba);
        }
    }
    // The pixbuf from gdk_pixbuf_loader_get_pixbuf belongs to the loader and is released with it;
    // only rgba needed its own unref.
    g_object_unref(loader);
    return icon;
}

}  // namespace

std::string_view build_version() { return ORVANE_VERSION; }

Json UpdaterConfig::settings() const {
    Json out = Json::object();
    out["endpoints"] = endpoints;
    out["pubkey"] = pubkey;
    out["windows"] = Json{{"installMode", windows_install_mode}};
    return out;
}

Context generated_context(const AssetTable& assets) {
    Context context;
    context.version = build_version();
    const UpdaterSettings updater = compiled_in_updater_settings();
    // The list holds a single endpoint, the compiled-in one.
    context.updater.endpoints = {updater.endpoint};
    context.updater.pubkey = updater.pubkey;
    // Only a pointer is kept, so the asset table must outlive the context.
    context.assets = &assets;
    context.icon = load_icon();
    context.permissions = permission_table();
    context.page_script = bridge_script;
    return context;
}

}  // namespace orvane::app::shell
