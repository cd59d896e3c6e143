#pragma once

// Everything the shell starts from, fixed at build time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "shell/asset_table.h"
#include "shell/permissions.h"

namespace orvane::app::shell {

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Orvane \u2014 ripara file corrotti";
    int width = 1200;
    int height = 820;
    int min_width = 940;
    int min_height = 640;
    bool decorations = false;
    bool shadow = true;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool persistent_storage = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;                          // base64 of a minisign public-key file
    std::string windows_install_mode = "passive";

    Json settings() const;  // {"endpoints": [...], "pubkey": ..., "windows": {"installMode": ...}}
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows of red, green, blue, alpha
};

struct Context {
    std::string_view product_name = "Orvane";
    std::string_view version;
    std::string_view identifier = "com.orvane.desktop";
    std::string_view package_name = "orvane-app";
    std::string_view authors;
    std::string_view scheme = "orvane";  // pages are served as orvane://app/...
    std::string_view scheme_host = "app";
    WindowConfig window;
    UpdaterConfig updater;
    WindowIcon icon;  // empty when the picture could not be read
    const AssetTable* assets = nullptr;
    std::span<const Permission> permissions;
    std::string_view page_script;  // the bridge, added to every page at document start
};

// The application's version as the build states it; `app_version` answers the same text.
std::string_view build_version();

Context generated_context(const AssetTable& assets);

}  // namespace orvane::app::shell
