#pragma once

// Small PNG and JPEG images built in the test itself, so each damaged variant shows one fault.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace orvane::test {

using core::Bytes;

Bytes cat(std::initializer_list<Bytes> parts);

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// PNG pieces. The CRC comes from zlib, not from the code under test.
Bytes png_signature();
Bytes png_chunk(std::string_view type, const Bytes& data);
Bytes png_chunk_bad_crc(std::string_view type, const Bytes& data);
Bytes png_ihdr(std::uint32_t width, std::uint32_t height);  // 8-bit grey, not interlaced
// Rows of an 8-bit grey image, each led by its filter byte (0 unless given).
Bytes png_raw_rows(std::uint32_t width, std::uint32_t height, std::uint8_t filter = 0);
Bytes zlib_compress(const Bytes& raw);
Bytes png_iend();
// Signature, IHDR, one IDAT and IEND of a 4 x 3 grey image.
Bytes small_png();

struct JpegOptions {
    bool progressive = false;
    bool arithmetic = false;
    unsigned restart_rows = 0;  // restart interval in MCU rows, 0 for none
    unsigned width = 48, height = 32;
    bool grey = false;
    bool tiny = false;  // optimized Huffman tables and no JFIF segment: the smallest file
};
// A colour gradient with noise, so the scan data is not trivially short.
Bytes encode_jpeg(const JpegOptions& options = {});

// What the PNG and JPEG repairs must give: 0.9 and validated when the result decodes, 0.4 with the
// engine's partial text when it does not, 0.0 when nothing was produced.
struct ExpectedRepair {
    Bytes output;
    std::vector<std::string> log;
    float confidence;
};
void expect_image_repair(const core::RepairEngine& engine, const Bytes& data, const ExpectedRepair& want,
                         const std::string& partial_text);

// Offset of the first occurrence of the bytes at or after `from`, or kNotFound.
std::size_t find_bytes(const Bytes& data, std::initializer_list<std::uint8_t> needle, std::size_t from = 0);

}  // namespace orvane::test
