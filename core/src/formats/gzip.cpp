#include "formats/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace orvane::core::gzip {

namespace {

constexpr std::size_t kPiece = 16384;
// zlib's counters are 32-bit: the input goes in slices that fit them.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool begins_member(ByteView rest) { return rest.size() >= 2 && rest[0] == 0x1F && rest[1] == 0x8B; }

// The walk behind decode and scan: `take(bytes, count)` receives the content as it comes, never
// past the limit.
template <class Take>
Summary walk(ByteView data, std::uint64_t limit, Take take) {
    Summary out;
    z_stream zs{};
    // Gzip only: the automatic mode would also take a bare zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return out;

    std::array<std::uint8_t, kPiece> piece{};
    std::size_t fed = 0;  // bytes handed to zlib so far
    for (;;) {
        if (zs.avail_in == 0 && fed < data.size()) {
            const std::size_t n = std::min(data.size() - fed, kSlice);
            zs.next_in = const_cast<Bytef*>(data.data() + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = piece.data();
        zs.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = piece.size() - zs.avail_out;
        const std::uint64_t room = limit - std::min<std::uint64_t>(limit, out.size);
        if (produced > room) {
            take(piece.data(), static_cast<std::size_t>(room));
            out.size += room;
            out.cut_at_limit = true;
            break;
        }
        take(piece.data(), produced);
        out.size += produced;
        if (rc == Z_STREAM_END) {
            const std::size_t consumed = fed - zs.avail_in;
            if (begins_member(data.subspan(consumed))) {
                if (inflateReset(&zs) != Z_OK) break;
                continue;
            }
            out.completed = true;
            break;
        }
        // Z_BUF_ERROR here means the input ran out before the member did.
        if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace

Decoded decode(ByteView data, std::uint64_t limit) {
    Decoded out;
    const Summary s = walk(data, limit, [&](const std::uint8_t* p, std::size_t n) {
        out.content.insert(out.content.end(), p, p + n);
    });
    out.completed = s.completed;
    out.cut_at_limit = s.cut_at_limit;
    return out;
}

Summary scan(ByteView data, std::uint64_t limit) {
    return walk(data, limit, [](const std::uint8_t*, std::size_t) {});
}

}  // namespace orvane::core::gzip
