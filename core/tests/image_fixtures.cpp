/*
 * Builds byte-exact PNG and JPEG test images from pieces. PNG chunks are a length, type, data and
 * a zlib CRC, joined with cat into small_png. JPEGs come from libjpeg through the hostile image
 * encoder, with options set on the compressor and pixel rows filled from a fixed-seed generator,
 * so the same options give the same bytes. expect_image_repair runs an engine on such bytes and
 * checks its result against ExpectedRepair, tying validated to confidence 0.9 and the partial text
 * to 0.4.
 */
#include "image_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "hostile/images.h"

namespace orvane::test {

namespace {

// Writes most significant byte first: 0x0000000D becomes 00 00 00 0D, the byte order PNG lengths
// and CRCs use.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes png_signature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

Bytes png_chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the four length bytes, hence the start at out.data() +
    // 4 and a length of data.size() + 4.
    const auto crc = ::crc32(0, out.data() + 4, static_cast<uInt>(data.size() + 4));
    put_be32(out, static_cast<std::uint32_t>(crc));
    return out;
}

Bytes png_chunk_bad_crc(std::string_view type, const Bytes& data) {
    Bytes out = png_chunk(type, data);
    // Flipping the lowest bit of the last CRC byte leaves length, type and data intact, so only
    // the checksum disagrees.
    out.back() ^= 0x01;
    return out;
}

Bytes png_ihdr(std::uint32_t width, std::uint32_t height) {
    Bytes data;
    put_be32(data, width);
    put_be32(data, height);
    // Bit depth 8, colour type 0 (grey), then compression, filter and interlace methods, each 0.
    data.insert(data.end(), {8, 0, 0, 0, 0});
    return png_chunk("IHDR", data);
}

Bytes png_raw_rows(std::uint32_t width, std::uint32_t height, std::uint8_t filter) {
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(filter);
        // Values wrap at 256: x = 7, y = 0 gives 280, stored as 24.
        for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<std::uint8_t>(x * 40 + y * 7));
    }
    return raw;
}

Bytes zlib_compress(const Bytes& raw) {
    // compressBound is the worst-case size; compress2 writes the real size back into size, which
    // the resize keeps.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

Bytes png_iend() { return png_chunk("IEND", {}); }

Bytes small_png() {
    return cat({png_signature(), png_ihdr(4, 3), png_chunk("IDAT", zlib_compress(png_raw_rows(4, 3))), png_iend()});
}

Bytes encode_jpeg(const JpegOptions& options) {
    const unsigned width = options.width, components = options.grey ? 1 : 3;
    // A fixed seed, so every call with the same options yields the same bytes.
    unsigned seed = 12345;
    return core::hostile::encode_with_libjpeg(
        width, options.height, options.grey,
        [&](jpeg_compress_struct& cinfo) {
            if (options.tiny) {
                cinfo.optimize_coding = TRUE;
                cinfo.write_JFIF_header = FALSE;
            }
            jpeg_set_quality(&cinfo, 90, TRUE);
            if (options.progressive) jpeg_simple_progression(&cinfo);
            if (options.arithmetic) cinfo.arith_code = TRUE;
            cinfo.restart_in_rows = static_cast<int>(options.restart_rows);
        },
        [&](std::uint32_t y, JSAMPLE* row) {
            for (unsigned x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                // Bits 16 to 21 of the linear congruential state give noise from 0 to 63.
                const unsigned noise = (seed >> 16) & 0x3F;
                const unsigned values[3] = {x * 5 + noise, y * 7 + noise, (x + y) * 3};
                // A grey image has one component, so it takes only the first value.
                for (unsigned c = 0; c < components; ++c) row[x * components + c] = static_cast<JSAMPLE>(values[c]);
            }
        });
}

void expect_image_repair(const core::RepairEngine& engine, const Bytes& data, const ExpectedRepair& want,
                         const std::string& partial_text) {
    const core::RepairResult r = engine.repair({data, std::filesystem::path("/in/image")});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, want.output);
    EXPECT_EQ(r->log, want.log);
    EXPECT_EQ(r->confidence, want.confidence);
    EXPECT_EQ(r->validated, want.confidence == 0.9f);
    EXPECT_EQ(r->partial, want.confidence == 0.4f ? std::optional<std::string>(partial_text) : std::nullopt);
    EXPECT_FALSE(r->extension || r->file_name || r->healthy);
    if (!r->output.empty()) {
        // When output exists, the engine's own intactness check must agree with validated.
        EXPECT_EQ(engine.is_intact(core::as_view(r->output)), r->validated);
    }
}

std::size_t find_bytes(const Bytes& data, std::initializer_list<std::uint8_t> needle, std::size_t from) {
    // A start past the end finds nothing rather than forming an iterator beyond end().
    if (from > data.size()) return kNotFound;
    auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(), needle.begin(), needle.end());
    return it == data.end() ? kNotFound : static_cast<std::size_t>(it - data.begin());
}

}  // namespace orvane::test
