/*
 * Verifies minisign signatures with libsodium. verify decodes the public-key and signature files
 * from base64, splits them into lines, and checks their layout and the binary blobs inside them.
 * It then requires matching key identifiers before any cryptography. It checks the Ed25519
 * signature over the data, or over its BLAKE2b digest for prehashed signatures, and then the
 * global signature over the signature bytes followed by the trusted comment.
 */
#include "minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace orvane::app::minisign {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> id;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> key_id;
    std::array<std::uint8_t, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
};

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    // Room for the decoded bytes plus slack: a 56-character key line gets 45 bytes, of which 42
    // are used.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The whole text must be consumed: a character that sodium stops at, such as trailing
    // whitespace or a newline, leaves end short and the text is refused.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Lines ended by a line feed (the last one may lack it), a carriage return before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // A trailing line feed ends the text without adding an empty last line, so "a\nb\n" gives
        // two lines.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded) {
    const auto file = base64(encoded);
    if (!file) return std::unexpected(std::string("the public key is not valid base64"));
    const auto lines = lines_of(text_of(*file));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("the public key is not a minisign public key"));
    const auto raw = base64(lines[1]);
    // The decoded key is "Ed", an 8-byte key id and the 32-byte Ed25519 key, 42 bytes in all.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the public key is not a minisign Ed25519 public key"));
    PublicKey key;
    std::copy_n(raw->begin() + 2, kKeyIdBytes, key.id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view encoded) {
    const std::string invalid = "the signature is not a minisign signature";
    const auto file = base64(encoded);
    if (!file) return std::unexpected(std::string("the signature is not valid base64"));
    auto lines = lines_of(text_of(*file));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(invalid);
    const auto raw = base64(lines[1]);
    const auto global = base64(lines[3]);
    // The signature line decodes to 74 bytes: two algorithm bytes, the key id and the 64-byte
    // signature; the global signature is the bare 64 bytes.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(invalid);
    Signature sig;
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return std::unexpected(std::string("the signature uses an unsupported algorithm"));
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, kKeyIdBytes, sig.key_id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
    // The trusted comment is the rest of its line after the prefix, without the line end.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

}  // namespace

std::expected<std::string, std::string> verify(std::span<const std::uint8_t> data, std::string_view signature,
                                        std::string_view public_key) {
    // sodium_init may run on every call; it reports success again once the library is already
    // initialized.
    if (sodium_init() < 0) return std::unexpected(std::string("the signature library could not start"));
    auto key = parse_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    // Key ids are compared first, so a signature from another key gets its own message instead of
    // a failed check.
    if (sig->key_id != key->id)
        return std::unexpected(std::string("the signature was made with a different key than the configured one"));

    bool valid;
    if (sig->prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
        // The prehashed signature covers an unkeyed 64-byte BLAKE2b digest of the data.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key->key.data()) == 0;
    }
    if (!valid) return std::unexpected(std::string("the package does not match its signature"));

    // The trusted comment is bound to the signature by a second signature over both.
    std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
    // The message signed by the global signature is the 64 signature bytes followed by the
    // comment's bytes, with no separator.
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key->key.data()) != 0)
        return std::unexpected(std::string("the trusted comment of the signature is not signed by the configured key"));
    // The comment is returned only after both signatures hold.
    return std::move(sig->trusted_comment);
}

}  // namespace orvane::app::minisign
