#include "hostile/streams.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string_view>

#include "formats/tar.h"
#include "hostile/hostile.h"

namespace orvane::core::hostile {

namespace {

constexpr std::uint64_t kChunk = std::uint64_t{16} << 20;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

tar::Header tar_header(char type, std::string_view name, std::uint64_t size) {
    tar::Header h{};
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0001750", 7);
    std::memcpy(h.data() + 116, "0001750", 7);
    std::memcpy(h.data() + 136, "14536522670", 11);
    h[156] = static_cast<std::uint8_t>(type);
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    tar::write_number({h.data() + 124, 12}, size);
    std::memset(h.data() + 148, ' ', 8);
    std::uint32_t sum = 0;
    for (std::uint8_t b : h) sum += b;
    tar::write_number({h.data() + 148, 7}, sum);
    return h;
}

void put_padded(Bytes& out, ByteView data) {
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (tar::kBlock - data.size() % tar::kBlock) % tar::kBlock, 0);
}

}  // namespace

std::string deflate_piece(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string zlib_of_repeated(const std::string& head, const std::string& block, std::uint64_t repeats,
                             const std::string& tail) {
    std::string out = "\x78\xDA";
    out += deflate_piece(head);
    const std::string piece = deflate_piece(block);
    out.reserve(out.size() + piece.size() * repeats + tail.size() + 16);
    for (std::uint64_t i = 0; i < repeats; ++i) out += piece;
    if (!tail.empty()) out += deflate_piece(tail);
    out += std::string("\x03\x00", 2);  // an empty final block with fixed codes
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const Bytef*>(s.data()); };
    uLong check = adler32(adler32(0, nullptr, 0), bytes(head), static_cast<uInt>(head.size()));
    const uLong block_check = adler32(adler32(0, nullptr, 0), bytes(block), static_cast<uInt>(block.size()));
    for (std::uint64_t i = 0; i < repeats; ++i)
        check = adler32_combine(check, block_check, static_cast<z_off_t>(block.size()));
    check = adler32(check, bytes(tail), static_cast<uInt>(tail.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((check >> shift) & 0xFF));
    return out;
}

Bytes gzip_of_zeros(std::uint64_t size) {
    const Bytes zeros(kChunk, 0);
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // A full flush ends the sequence on a byte boundary with no reference behind it, so that
    // copies of it follow each other as one stream.
    Bytes chunk(deflateBound(&zs, kChunk) + 64);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(kChunk);
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    deflate(&zs, Z_FULL_FLUSH);
    chunk.resize(chunk.size() - zs.avail_out);
    deflateEnd(&zs);
    const uLong chunk_crc = crc32(0, zeros.data(), static_cast<uInt>(kChunk));

    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    out.reserve(out.size() + chunk.size() * (size / kChunk) + 32);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t done = 0; done < size; done += kChunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(kChunk));
    }
    for (const std::uint8_t b : {0x01, 0x00, 0x00, 0xFF, 0xFF}) out.push_back(b);  // final empty block
    put32(out, static_cast<std::uint32_t>(crc));
    put32(out, static_cast<std::uint32_t>(size));
    return out;
}

Bytes tar_with_extension(char type, ByteView body) {
    Bytes out;
    const tar::Header ext = tar_header(type, type == 'L' ? "././@LongLink" : "PaxHeader/f", body.size());
    out.insert(out.end(), ext.begin(), ext.end());
    put_padded(out, body);
    constexpr std::string_view kContent = "content\n";
    const tar::Header file = tar_header('0', "f", kContent.size());
    out.insert(out.end(), file.begin(), file.end());
    put_padded(out, ByteView(reinterpret_cast<const std::uint8_t*>(kContent.data()), kContent.size()));
    out.resize(out.size() + 2 * tar::kBlock, 0);
    return out;
}

Bytes pax_records(std::uint64_t count) {
    constexpr std::string_view kRecord = "5 a=\n";
    Bytes body(count * kRecord.size());
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(body.data() + i * kRecord.size(), kRecord.data(), kRecord.size());
    return body;
}

Bytes pax_withdrawn_paths(std::uint64_t withdrawn, std::uint64_t path_size) {
    constexpr std::string_view kWithdrawn = "8 path=\n";
    Bytes body;
    for (std::uint64_t i = 0; i < withdrawn; ++i) body.insert(body.end(), kWithdrawn.begin(), kWithdrawn.end());
    // " path=" and the new line around the path, then the record's own length in front.
    const std::uint64_t rest = path_size + 7;
    std::uint64_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) length = std::to_string(length).size() + rest;
    const std::string head = std::to_string(length) + " path=";
    body.insert(body.end(), head.begin(), head.end());
    body.resize(body.size() + path_size, 'p');
    body.push_back('\n');
    return body;
}

Bytes tar_with_extension_cut(char type, ByteView body) {
    Bytes archive = tar_with_extension(type, body);
    // The end blocks, the data block of "f" but its first 4 bytes.
    archive.resize(archive.size() - 2 * tar::kBlock - tar::kBlock + 4);
    return archive;
}

namespace {

// 10 GiB of zeros in 10 MB, whole: checked without keeping its content, it is intact, and the
// check holds nothing more than the input and some room.
const Register gzip_zeros{{"gzip-zeros-10g", ".gz", [] { return gzip_of_zeros(std::uint64_t{10} << 30); },
                           [](const RepairResult& r) {
                               ASSERT_TRUE(r);
                               EXPECT_TRUE(r->healthy) << "a whole stream was not found intact";
                           },
                           true}};

// A stream of zeros cut before its end: its content of half a gigabyte is the copy, by right, and
// the repair holds nothing more than it beside the input.
const Register gzip_cut{{"gzip-cut-zeros-512m", ".gz",
                         [] {
                             Bytes cut = gzip_of_zeros(std::uint64_t{512} << 20);
                             cut.resize(cut.size() - 100);
                             return cut;
                         },
                         [](const RepairResult& r) {
                             ASSERT_TRUE(r);
                             EXPECT_EQ(r->partial, "contenuto decompresso fino al punto di troncamento");
                             EXPECT_GT(r->output.size(), std::size_t{500} << 20);
                         },
                         true}};

// One 64 MiB extended header of 13 million records.
const Register tar_pax{{"tar-pax-records", ".tar",
                        [] { return tar_with_extension('x', pax_records((std::uint64_t{64} << 20) / 5)); },
                        [](const RepairResult& r) {
                            ASSERT_TRUE(r);
                            EXPECT_TRUE(r->output.empty());
                        }}};

// One extended header of a megabyte: 1,024 withdrawn paths, then a path of about a megabyte.
// Written back record by record, each withdrawn one holding the full path, it made a gigabyte.
const Register tar_withdrawn{{"tar-pax-1024-withdrawn-paths", ".tar",
                              [] {
                                  return tar_with_extension_cut(
                                      'x', pax_withdrawn_paths(1024, (std::uint64_t{1} << 20) - 1024 * 8 - 16));
                              },
                              [](const RepairResult& r) {
                                  ASSERT_TRUE(r);
                                  EXPECT_EQ(r->partial, "1 voci recuperate prima del troncamento");
                                  EXPECT_LT(r->output.size(), std::size_t{3} << 20);
                              },
                              true}};

}  // namespace

}  // namespace orvane::core::hostile
