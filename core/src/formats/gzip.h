#pragma once

// Lenient gzip decoding (RFC 1952) from memory: whatever was decoded before a failure is kept.

#include <cstdint>
#include <span>
#include <vector>

#include "bytes.h"

namespace orvane::core::gzip {

using Bytes = core::Bytes;
using ByteView = std::span<const std::uint8_t>;

struct Decoded {
    Bytes content;           // every member's content in order, up to the failure or the limit
    bool completed = false;  // every member ended and its CRC-32 and length matched
    bool cut_at_limit = false;
};

// Decodes member after member while the bytes after a member's trailer begin with 1F 8B; other
// bytes after a trailer are ignored. Never produces more than `limit` bytes: a stream that would
// is cut there and does not count as completed.
Decoded decode(ByteView data, std::uint64_t limit);

// What decode would say of the same bytes, without keeping the content: for checks that only need
// to know whether the stream is whole.
struct Summary {
    std::uint64_t size = 0;  // of the content decode would give
    bool completed = false;
    bool cut_at_limit = false;
};
Summary scan(ByteView data, std::uint64_t limit);

}  // namespace orvane::core::gzip
