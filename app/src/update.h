#pragma once

// The updater behind `check_for_update` and `install_update`: the release manifest, version
// comparison, download, signature check and the start of the installer.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "updater_settings.h"

namespace orvane::app::update {

// This build's words in the manifest and in the endpoint's placeholders. A Linux release is one
// self-contained executable installer ("run"), published under "linux-x86_64-run" (or
// "linux-x86_64") and signed with minisign. It is started as
//   INSTALLER /P /UPDATE /R /ARGS [this program's own arguments...]
// and must install without asking anything (/P), as an update (/UPDATE), then start the program
// again (/R) with the arguments after /ARGS; this process ends as soon as it has started.
//
// The signature's trusted comment names the release it signs: exactly one of its tab-separated
// fields is "version:" followed by the release's version, written as in the manifest, e.g.
//   minisign -S -s release.key -m orvane.run -t "version:1.2.0"
// or "timestamp:1700000000\tfile:orvane.run\tversion:1.2.0". A package is installed only when
// that signed version is the manifest's and newer than the running one, so an older release
// cannot come back under a newer release's number.
inline constexpr std::string_view kSignedVersionField = "version:";

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "run";

inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 512u << 20;

struct Release {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// The manifest as it is read; fails with the text the page is shown.
std::expected<Release, std::string> parse_manifest(std::string_view body);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // identifiers between '-' and '+'
};
// Semantic versions (2.0.0): no leading zeros, build metadata accepted and ignored.
std::optional<Version> parse_version(std::string_view text);
// Precedence; build metadata never counts.
std::strong_ordering compare(const Version& a, const Version& b);

// The version that a trusted comment signs (the text after "version:"), when exactly one field
// carries one and it is a semantic version.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// RFC 3339 date-time, e.g. "2024-02-29T12:30:00.5+01:00".
bool is_rfc3339(std::string_view text);

// The endpoint with this build's words in place of its placeholders.
std::string substitute_placeholders(std::string_view endpoint, std::string_view current_version);

class Updater {
public:
    // Refuses an endpoint that is not HTTPS.
    static std::expected<Updater, std::string> make(UpdaterSettings settings);

    // A newer release than the running one, or none.
    std::expected<std::optional<Release>, std::string> check() const;
    // The package, checked against the release's signature with the configured key, and its
    // signed version against the release's and the running one.
    std::expected<std::vector<std::uint8_t>, std::string> download_verified(const Release& release) const;

private:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
    UpdaterSettings settings_;
};

// The command bodies, run on the asynchronous runtime; they answer through the message's
// responder. A successful installation does not answer: it asks the application to end.
void check_for_update(CommandMessage& message);
void install_update(CommandMessage& message);

}  // namespace orvane::app::update
