#pragma once

// Checks minisign (Ed25519) signatures of update packages.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::app::minisign {

// `signature` is the base64 text of a minisign signature file, `public_key` the base64 text of a
// minisign public-key file. Both the plain ("Ed") and the prehashed ("ED", BLAKE2b-512)
// signatures are accepted; the key identifiers must match, and the trusted comment must carry
// a valid global signature. Gives that trusted comment, or fails with a text that says what did
// not hold.
std::expected<std::string, std::string> verify(std::span<const std::uint8_t> data, std::string_view signature,
                                        std::string_view public_key);

}  // namespace orvane::app::minisign
