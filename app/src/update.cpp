/*
 * Finds, verifies and installs a newer release, serving the check_for_update and install_update
 * commands. Updater::make accepts only an https endpoint. check fills the endpoint's placeholders,
 * fetches the JSON manifest, validates it with parse_manifest, and reports a release only when
 * compare ranks its version above kAppVersion. download_verified fetches the package, checks its
 * minisign signature, and trusts only the version in the signed trusted comment. install_update
 * runs check and then download_verified, writes the package as a private executable, starts it
 * detached with this program's own arguments, and ends the application.
 */
#include "update.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "command_set.h"
#include "minisign.h"
#include "platform/https.h"
#include "platform/installer.h"

namespace orvane::app {

UpdaterSettings compiled_in_updater_settings() { return {ORVANE_UPDATE_ENDPOINT, ORVANE_UPDATE_PUBKEY, ""}; }

namespace update {

namespace {

constexpr std::string_view kNoManifest = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kNoUpdate = "Nessun aggiornamento disponibile.";
constexpr std::string_view kNoSignedVersion = "Il pacchetto firmato non indica la sua versione.";
constexpr std::string_view kSignedNotNewer = "Il pacchetto firmato è della versione {}, non più recente della {} in uso.";
constexpr std::string_view kSignedOtherVersion = "Il pacchetto firmato è della versione {}, non della {} annunciata.";
constexpr std::string_view kNoWindow = "Installazione degli aggiornamenti possibile solo dalla finestra del programma.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_or_hyphen(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0') || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and an empty input gives one empty part.
// Callers reject empty identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Also true for an empty string; callers have already ruled that out.
bool is_numeric_identifier(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Fixed-width digits at `at`, moving past them.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t width) {
    if (s.size() < at + width) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (!is_digit(s[at + i])) return std::nullopt;
        v = v * 10 + (s[at + i] - '0');
    }
    at += width;
    return v;
}

// Consumes one character when it is any of those in one_of.
bool expect(std::string_view s, std::size_t& at, std::string_view one_of) {
    if (at >= s.size() || one_of.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

// month must be 1..12, which is_rfc3339 checks before calling. Gregorian rule: 2024 and 2000 have
// 29 February days, 1900 has 28.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The first entry of `platforms` under this build's keys that has both texts.
std::expected<std::pair<std::string, std::string>, std::string> platform_entry(const Json& platforms) {
    // The key with the bundle type is tried before the one without it. An entry that is not an
    // object, or lacks a string url or signature, is skipped rather than failing. The error lists
    // both keys as JSON strings.
    const std::string keys[] = {fmt::format("{}-{}-{}", kTarget, kArch, kBundleType), fmt::format("{}-{}", kTarget, kArch)};
    for (const auto& key : keys) {
        const auto it = platforms.find(key);
        if (it == platforms.end() || !it->is_object()) continue;
        const auto url = it->find("url");
        const auto signature = it->find("signature");
        if (url != it->end() && url->is_string() && signature != it->end() && signature->is_string())
            return std::pair{url->get<std::string>(), signature->get<std::string>()};
    }
    std::string tried;
    for (const auto& key : keys) tried += (tried.empty() ? "" : ", ") + Json(key).dump();
    return std::unexpected(
        fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

std::string user_agent() { return fmt::format("orvane-updater/{} ({}; {})", kAppVersion, kTarget, kArch); }

bool is_success(long status) { return status >= 200 && status < 300; }

// A message without an app handle uses the compiled-in settings.
UpdaterSettings settings_for(const CommandMessage& message) {
    return message.app ? message.app->updater_settings() : compiled_in_updater_settings();
}

}  // namespace

// Build metadata after the first '+' is validated and dropped. Then the pre-release after the
// first '-' is split on '.' and kept, refusing numeric identifiers with leading zeros. The rest
// must be exactly three numeric parts. "1.2.3-rc.1+b.5" gives 1, 2, 3 with pre-release {"rc","1"};
// "1.2" and "01.2.3" give nothing.
std::optional<Version> parse_version(std::string_view text) {
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto id : split(text.substr(plus + 1), '.'))
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_alnum_or_hyphen)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto id : split(text.substr(dash + 1), '.')) {
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_alnum_or_hyphen)) return std::nullopt;
            if (is_numeric_identifier(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre_release.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Resulting order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0-rc.1 < 1.0.0.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A pre-release comes before its release.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = is_numeric_identifier(x), yn = is_numeric_identifier(y);
        // "9" against "10" is settled by length, 1 < 2. "12" against "10" has equal lengths, so
        // the text comparison decides.
        if (xn && yn) {
            // Without leading zeros the longer number is the larger one, whatever its size.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When every shared identifier is equal, the list with more identifiers is greater.
    return a.pre_release.size() <=> b.pre_release.size();
}

// Splits the trusted comment on tabs and takes the text after the kSignedVersionField prefix. No
// such field, more than one, or text that parse_version rejects all give nothing.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    std::optional<std::string> found;
    for (const auto field : split(trusted_comment, '\t')) {
        if (!field.starts_with(kSignedVersionField)) continue;
        if (found) return std::nullopt;  // two claims: neither is believed
        found = std::string(field.substr(kSignedVersionField.size()));
    }
    if (!found || !parse_version(*found)) return std::nullopt;
    return found;
}

// Accepts a date, then 'T', 't' or a space, then a time, an optional fraction of at least one
// digit, and 'Z', 'z' or a ±hh:mm offset, with nothing after. The day is checked against the month
// and leap year: "2023-02-29T00:00:00Z" fails, while "2024-02-29T00:00:00Z" passes.
bool is_rfc3339(std::string_view s) {
    std::size_t at = 0;
    const auto year = digits(s, at, 4);
    if (!year || !expect(s, at, "-")) return false;
    const auto month = digits(s, at, 2);
    if (!month || *month < 1 || *month > 12 || !expect(s, at, "-")) return false;
    const auto day = digits(s, at, 2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month) || !expect(s, at, "Tt ")) return false;
    const auto hour = digits(s, at, 2);
    if (!hour || *hour > 23 || !expect(s, at, ":")) return false;
    const auto minute = digits(s, at, 2);
    if (!minute || *minute > 59 || !expect(s, at, ":")) return false;
    const auto second = digits(s, at, 2);
    if (!second || *second > 60) return false;  // 60: a leap second
    if (at < s.size() && s[at] == '.') {
        const std::size_t start = ++at;
        while (at < s.size() && is_digit(s[at])) ++at;
        if (at == start) return false;
    }
    if (expect(s, at, "Zz")) return at == s.size();
    if (!expect(s, at, "+-")) return false;
    const auto offset_hour = digits(s, at, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(s, at, ":")) return false;
    const auto offset_minute = digits(s, at, 2);
    return offset_minute && *offset_minute <= 59 && at == s.size();
}

std::expected<Release, std::string> parse_manifest(std::string_view body) {
    // With allow_exceptions false, invalid JSON yields a discarded value instead of throwing.
    const Json manifest = Json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return fail(kNoManifest);

    Release release;
    // version must be a string that parse_version accepts. check and download_verified rely on
    // this when they dereference parse_version's result.
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string() || !parse_version(version->get_ref<const std::string&>()))
        return fail(kNoManifest);
    release.version = version->get<std::string>();

    // notes and pub_date may be missing or null; any other non-string type is an error.
    if (const auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
        if (!notes->is_string()) return fail(kNoManifest);
        release.notes = notes->get<std::string>();
    }

    if (const auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
        // A non-string pub_date is dumped as JSON so the error shows what was found.
        const std::string text = date->is_string() ? date->get<std::string>() : date->dump();
        if (!date->is_string() || !is_rfc3339(text)) return fail(fmt::format("invalid value for `pub_date`: {}", text));
        release.pub_date = text;
    }

    // A non-null platforms entry takes precedence. Top-level url and signature are then ignored,
    // and a missing entry for this build fails.
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return fail(kNoManifest);
        auto entry = platform_entry(*platforms);
        if (!entry) return std::unexpected(entry.error());
        release.url = std::move(entry->first);
        release.signature = std::move(entry->second);
        return release;
    }

    const auto url = manifest.find("url");
    if (url == manifest.end() || !url->is_string()) return fail("the `url` field was not set on the updater response");
    const auto signature = manifest.find("signature");
    if (signature == manifest.end() || !signature->is_string())
        return fail("the `signature` field was not set on the updater response");
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return release;
}

// Replaces four names in both the "{{name}}" form and the percent-encoded "%7B%7Bname%7D%7D" form.
// The search resumes after the inserted value, so a value that contains a placeholder is not
// expanded again. ".../{{current_version}}" with "1.2.3" gives ".../1.2.3".
std::string substitute_placeholders(std::string_view endpoint, std::string_view current_version) {
    const std::pair<std::string_view, std::string_view> words[] = {
        {"current_version", current_version}, {"target", kTarget}, {"arch", kArch}, {"bundle_type", kBundleType}};
    std::string out(endpoint);
    for (const auto& [name, value] : words) {
        // fmt escapes a brace by doubling it, so this pattern formats to "{{name}}".
        for (const std::string& placeholder : {fmt::format("{{{{{}}}}}", name), fmt::format("%7B%7B{}%7D%7D", name)}) {
            for (std::size_t at = out.find(placeholder); at != std::string::npos;
                 at = out.find(placeholder, at + value.size()))
                out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

std::expected<Updater, std::string> Updater::make(UpdaterSettings settings) {
    constexpr std::string_view scheme = "https://";
    const std::string_view endpoint = settings.endpoint;
    const bool https = endpoint.size() > scheme.size() &&
                       std::equal(scheme.begin(), scheme.end(), endpoint.begin(), [](char a, char b) {
                           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                       });
    if (!https) return fail("The configured updater endpoint must use a secure protocol like `https`.");
    return Updater(std::move(settings));
}

// HTTPS errors pass through unchanged, and a non-2xx status gives the generic manifest error. A
// release that is not newer, or a running version that parse_version rejects, gives an empty
// optional rather than an error.
std::expected<std::optional<Release>, std::string> Updater::check() const {
    platform::HttpsRequest request;
    request.url = substitute_placeholders(settings_.endpoint, kAppVersion);
    request.accept = "application/json";
    request.user_agent = user_agent();
    request.ca_bundle = settings_.ca_bundle;
    request.max_body = kMaxManifestBytes;
    request.timeout_seconds = 60;
    auto response = platform::https_get(request);
    if (!response) return std::unexpected(response.error());
    if (!is_success(response->status)) return fail(kNoManifest);

    const auto& body = response->body;
    auto release = parse_manifest({reinterpret_cast<const char*>(body.data()), body.size()});
    if (!release) return std::unexpected(release.error());
    const auto running = parse_version(kAppVersion);
    if (!running || compare(*parse_version(release->version), *running) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
}

// Order matters: first the fetch, limited to kMaxPackageBytes and 30 minutes. Then
// minisign::verify checks the body against the manifest's signature and the configured key and
// yields the trusted comment. Only then is the signed version examined.
std::expected<std::vector<std::uint8_t>, std::string> Updater::download_verified(const Release& release) const {
    platform::HttpsRequest request;
    request.url = release.url;
    request.accept = "application/octet-stream";
    request.user_agent = user_agent();
    request.ca_bundle = settings_.ca_bundle;
    request.max_body = kMaxPackageBytes;
    request.timeout_seconds = 30 * 60;
    auto response = platform::https_get(request);
    if (!response) return std::unexpected(response.error());
    if (!is_success(response->status)) return fail(fmt::format("Download request failed with status: {}", response->status));
    const auto comment = minisign::verify(response->body, release.signature, settings_.pubkey);
    if (!comment) return std::unexpected(comment.error());
    // The manifest's version is not signed: only the signed one says what the package is.
    const auto version = signed_version(*comment);
    if (!version) return fail(kNoSignedVersion);
    const auto running = parse_version(kAppVersion);
    // The signed version must be newer than kAppVersion and equal the manifest's version text
    // exactly. Running 1.2.5 with manifest 1.3.0 and signed 1.2.9 passes the first test and fails
    // the second.
    if (!running || compare(*parse_version(*version), *running) <= 0)
        return fail(fmt::format(fmt::runtime(kSignedNotNewer), *version, kAppVersion));
    if (*version != release.version)
        return fail(fmt::format(fmt::runtime(kSignedOtherVersion), *version, release.version));
    return std::move(response->body);
}

void check_for_update(CommandMessage& message) {
    auto updater = Updater::make(settings_for(message));
    if (!updater) return message.respond(std::unexpected(updater.error()));
    auto release = updater->check();
    if (!release) return message.respond(std::unexpected(release.error()));
    Json answer = Json::object();
    // With nothing newer, available is false and version and notes are empty strings.
    answer["available"] = release->has_value();
    answer["version"] = *release ? (*release)->version : "";
    answer["notes"] = *release ? (*release)->notes : "";
    message.respond(std::move(answer));
}

void install_update(CommandMessage& message) {
    // Only a running application can be ended once the installer has started.
    if (!message.app) return message.respond(fail(kNoWindow));
    auto updater = Updater::make(settings_for(message));
    if (!updater) return message.respond(std::unexpected(updater.error()));
    // The manifest is fetched and checked again here, so the package is the one announced at this
    // moment.
    auto release = updater->check();
    if (!release) return message.respond(std::unexpected(release.error()));
    if (!*release) return message.respond(fail(kNoUpdate));
    auto package = updater->download_verified(**release);
    if (!package) return message.respond(std::unexpected(package.error()));

    auto installer = platform::write_private_executable(*package, "orvane-update.run");
    if (!installer) return message.respond(std::unexpected(installer.error()));
    // The installer gets these fixed flags, followed by this program's own arguments.
    std::vector<std::string> args = {"/P", "/UPDATE", "/R", "/ARGS"};
    for (auto& a : platform::own_arguments()) args.push_back(std::move(a));
    if (auto started = platform::start_detached(*installer, args); !started) {
        std::error_code ec;
        // When the start fails, the folder holding the written installer is removed; removal
        // errors are dropped into ec.
        std::filesystem::remove_all(installer->parent_path(), ec);
        return message.respond(std::unexpected(started.error()));
    }
    // The installer replaces this program: end it, and the page gets no answer.
    message.app->exit(0);
}

}  // namespace update

}  // namespace orvane::app
