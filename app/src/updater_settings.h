#pragma once

// Where updates come from and whom they must be signed by.

#include <string>

namespace orvane::app {

struct UpdaterSettings {
    std::string endpoint;  // HTTPS address of the release manifest
    std::string pubkey;    // base64 of a minisign public-key file
    // A file of trusted certificates instead of the system's (tests with a local server).
    std::string ca_bundle;
};

// The values this build was configured with.
UpdaterSettings compiled_in_updater_settings();

}  // namespace orvane::app
