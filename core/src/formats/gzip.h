#pragma once

// Lenient gzip decoding (RFC 1952) from memory: whatever was decoded before a failure is kept.

#include <cstdint>
#include <span>
#include <vector>

#include "bytes.h"

namespace orvane::core::gzip {

using Bytes = core::Bytes;
using ByteView = std::span<const std::uint8_t>;

// What decoding the bytes gives, without keeping the content: a pass that only checks is much
// cheaper than one that fills memory, and it tells the content's exact size before any is kept.
struct Summary {
    std::uint64_t size = 0;  // of the content decode would give
    bool completed = false;  // every member ended and its CRC-32 and length matched
    bool cut_at_limit = false;
};

// Decodes member after member while the bytes after a member's trailer begin with 1F 8B; other
// bytes after a trailer are ignored. Never passes `limit` bytes of content, nor the current
// budget: a stream that would is stopped there and does not count as completed.
Summary scan(ByteView data, std::uint64_t limit);

// The same pass, keeping the first `keep` bytes of the content in `kept` (less when the content
// is shorter): when they are all of it, the pass was also the decode.
Summary scan_keeping(ByteView data, std::uint64_t limit, Bytes& kept, std::uint64_t keep);

// The first `out.size()` bytes of the content (the size a scan of the same bytes gave, or less),
// written into `out`; gives how many were written.
std::uint64_t decode_into(ByteView data, std::span<std::uint8_t> out);

struct Decoded {
    Bytes content;           // every member's content in order, up to the failure or the limit
    bool completed = false;
    bool cut_at_limit = false;
};

// A scan, then the content into a buffer of exactly its size.
Decoded decode(ByteView data, std::uint64_t limit);

}  // namespace orvane::core::gzip
