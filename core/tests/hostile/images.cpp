// Images and thumbnail caches that ask a JPEG decoder for minutes of work in a few kilobytes, or
// ask the thumbnail carve to decode the same bytes once per start marker.

#include "hostile/images.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "formats/zip.h"
#include "hostile.h"
#include "hostile/streams.h"

namespace orvane::core::hostile {

namespace {

void put_be16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v & 0xFFFF);
}

// The first states of the arithmetic coder's probability estimation (ITU T.81, table D.2): all that
// a run of equal decisions in a fresh context goes through.
struct QmState {
    std::uint32_t qe;
    unsigned next_lps, next_mps;
    bool switch_mps;
};
constexpr QmState kQmStates[] = {
    {0x5a1d, 1, 1, true},  {0x2586, 14, 2, false}, {0x1114, 16, 3, false}, {0x080b, 18, 4, false},
    {0x03d8, 20, 5, false}, {0x01da, 23, 6, false}, {0x00e5, 25, 7, false}, {0x006f, 28, 8, false},
    {0x0036, 30, 9, false}, {0x001a, 33, 10, false}, {0x000d, 35, 11, false}, {0x0006, 9, 12, false},
    {0x0003, 10, 13, false}, {0x0001, 12, 13, false},
};

// The entropy-coded segment of `count` decisions, all `value`, in one context that starts fresh
// (state 0, more probable symbol 0), as T.81's encoder writes it: registers A and C, output with
// carries, the final flush, trailing zero bytes dropped, FF bytes stuffed.
Bytes arithmetic_run(unsigned value, std::uint64_t count) {
    std::uint32_t c = 0, a = 0x10000;
    int ct = 11;
    unsigned index = 0, mps = 0;
    Bytes raw;
    const auto byte_out = [&] {
        std::uint32_t t = c >> 19;
        if (t > 0xFF) {
            for (auto it = raw.rbegin(); it != raw.rend() && ++*it == 0; ++it) {
            }
            t &= 0xFF;
        }
        raw.push_back(static_cast<std::uint8_t>(t));
        c &= 0x7FFFF;
        ct = 8;
    };
    const auto renormalise = [&] {
        do {
            a <<= 1;
            c <<= 1;
            if (--ct == 0) byte_out();
        } while (a < 0x8000);
    };
    for (std::uint64_t k = 0; k < count; ++k) {
        const QmState& s = kQmStates[index];
        a -= s.qe;
        if (value != mps) {
            if (a >= s.qe) {
                c += a;
                a = s.qe;
            }
            if (s.switch_mps) mps = 1 - mps;
            index = s.next_lps;
            if (index >= std::size(kQmStates)) std::abort();  // never for a run of equal decisions
            renormalise();
        } else if (a < 0x8000) {
            if (a < s.qe) {
                c += a;
                a = s.qe;
            }
            index = s.next_mps;
            renormalise();
        }
    }
    // The value in the final interval with the most trailing zero bits, then its last two bytes.
    const std::uint32_t t = (c + a - 1) & 0xFFFF0000u;
    c = t < c ? t + 0x8000 : t;
    c <<= ct;
    byte_out();
    c <<= 8;
    byte_out();
    while (!raw.empty() && raw.back() == 0) raw.pop_back();  // the decoder reads zeros past the end
    Bytes out;
    for (const std::uint8_t b : raw) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append_scan(Bytes& out, unsigned ss, unsigned se, unsigned ah, unsigned al, const Bytes& data) {
    append(out, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, static_cast<std::uint8_t>(ss), static_cast<std::uint8_t>(se),
                 static_cast<std::uint8_t>(ah << 4 | al)});
    append(out, data);
}

std::uint32_t next_random(std::uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

// A small thumbnail that decodes whole.
Bytes thumbnail() { return noise_jpeg(64, 48, 80); }

void put_png_chunk(Bytes& out, const char* type, const std::string& data) {
    std::string body(type, 4);
    body += data;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
}

// An RGBA picture whose rows are all zeros under one filter.
Bytes png_of_rows(std::uint32_t width, std::uint32_t height, char filter) {
    std::string row(std::size_t{width} * 4 + 1, '\0');
    row[0] = filter;
    std::string header;
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift));
    header += std::string("\x08\x06\x00\x00\x00", 5);
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_png_chunk(out, "IHDR", header);
    put_png_chunk(out, "IDAT", zlib_of_repeated({}, row, height));
    put_png_chunk(out, "IEND", {});
    return out;
}

// Without the test framework (the generators also serve the fuzz build): a failed check throws.
void expect(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error(what);
}

void expect_archive_of(const RepairResult& r, std::size_t entries, const char* name) {
    bool holds = false;
    if (r && !r->output.empty()) {
        const auto reader = zip::Reader::open(as_view(r->output));
        holds = reader && reader->count() == entries;
    }
    expect(holds, std::string(name) + ": expected the thumbnails around the trap");
}

}  // namespace

Bytes arithmetic_progressive_jpeg(std::uint32_t width, std::uint32_t height, unsigned passes) {
    Bytes out = {0xFF, 0xD8};
    append(out, {0xFF, 0xDB, 0x00, 0x43, 0x00});  // one quantisation table of ones
    out.insert(out.end(), 64, 0x01);
    append(out, {0xFF, 0xCA, 0x00, 0x0B, 0x08});  // progressive, arithmetic-coded, 8 bits
    put_be16(out, height);
    put_be16(out, width);
    append(out, {0x01, 0x01, 0x11, 0x00});
    const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
    append_scan(out, 0, 0, 0, 0, arithmetic_run(0, blocks));  // every DC difference zero
    const Bytes end_of_block = arithmetic_run(1, blocks);     // every block ends at once
    const unsigned top = passes - 1;
    for (unsigned k = 1; k <= 63; ++k) {
        append_scan(out, k, k, 0, top, end_of_block);
        for (unsigned ah = top; ah > 0; --ah) append_scan(out, k, k, ah, ah - 1, end_of_block);
    }
    append(out, {0xFF, 0xD9});
    return out;
}

Bytes encode_with_libjpeg(std::uint32_t width, std::uint32_t height, bool grey,
                          const std::function<void(jpeg_compress_struct&)>& tune,
                          const std::function<void(std::uint32_t y, JSAMPLE* row)>& fill) {
    const int components = grey ? 1 : 3;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    tune(cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * static_cast<std::size_t>(components));
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height) {
        fill(cinfo.next_scanline, row.data());
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

Bytes noise_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
    std::uint32_t seed = 7;
    return encode_with_libjpeg(
        width, height, true, [&](jpeg_compress_struct& cinfo) { jpeg_set_quality(&cinfo, quality, TRUE); },
        [&](std::uint32_t, JSAMPLE* row) {
            for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<JSAMPLE>(next_random(seed));
        });
}

Bytes compound_file_head() {
    Bytes out = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    out.resize(512, 0x00);
    return out;
}

Bytes starts_leading_into(const Bytes& image, unsigned starts) {
    // One comment reaches at most 65533 bytes ahead; the starts share that reach.
    const std::size_t spacing = std::min<std::size_t>(200, 65000 / starts);
    const std::size_t region = spacing * starts;
    Bytes out(region, 0x00);
    for (std::size_t k = 0; k < starts; ++k) {
        const std::size_t at = k * spacing;
        const std::size_t length = 2 + (region + 2) - (at + 6);  // up to the image's first marker after its start
        const Bytes start = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        std::copy(start.begin(), start.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    append(out, image);
    return out;
}

Bytes comment_chain(unsigned links) {
    Bytes out;
    out.reserve(std::size_t{links} * 6 + 4);
    for (unsigned k = 0; k < links; ++k) append(out, {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04});
    append(out, {0xFF, 0xD8, 0xFF, 0xD9});
    return out;
}

namespace {

// Not verified for `why`: no copy, nothing said against the picture.
void expect_unverified(const RepairResult& r, std::string_view why, const char* name) {
    expect(r && r->output.empty() && !r->partial && !r->healthy && r->unverified && r->unverified->starts_with(why),
           std::string(name) + ": expected an answer that the picture was not verified (" + std::string(why) + ")");
}

void expect_stopped_by_budget(const RepairResult& r, const char* name) { expect_unverified(r, kNotVerifiedText, name); }

// Coefficients for 15000 x 15000: 450 MB to hold and touch before the scans' work even starts.
const Register arithmetic_scans_large({
    "jpeg-arithmetic-694-scans-15000px",
    ".jpg",
    [] { return arithmetic_progressive_jpeg(15000, 15000, 11); },
    [](const RepairResult& r) {
        expect_unverified(r, "l'immagine è troppo grande per essere verificata: 225 megapixel",
                          "jpeg-arithmetic-694-scans-15000px");
    },
});

// Small enough to hold; each of the scans passes over a quarter of a million blocks.
const Register arithmetic_scans({
    "jpeg-arithmetic-694-scans-4000px",
    ".jpg",
    [] { return arithmetic_progressive_jpeg(4000, 4000, 11); },
    [](const RepairResult& r) { expect_stopped_by_budget(r, "jpeg-arithmetic-694-scans-4000px"); },
});

// 196 megapixels of zeros in 127 scans and 4 KB: the diagnosis and the repair of the file together
// may spend one picture's allowance, not one each.
const Register arithmetic_scans_196mp({
    "jpeg-arithmetic-127-scans-14000px",
    ".jpg",
    [] { return arithmetic_progressive_jpeg(14000, 14000, 2); },
    [](const RepairResult& r) { expect_stopped_by_budget(r, "jpeg-arithmetic-127-scans-14000px"); },
});

// 196 megapixels whose every row is Paeth-filtered zeros: cheap to inflate, dear to unfilter.
const Register paeth_rows({
    "png-paeth-rows-196mp",
    ".png",
    [] { return png_of_rows(16384, 12000, 4); },
    [](const RepairResult& r) { expect_stopped_by_budget(r, "png-paeth-rows-196mp"); },
});

const Register starts_into_damage({
    "thumbs-300-starts-into-one-damaged-image",
    ".db",
    [] {
        Bytes image = noise_jpeg(1470, 1470, 100);
        image.erase(image.end() - 2 - 1000, image.end() - 2);  // its scan data ends early
        Bytes out = compound_file_head();
        append(out, thumbnail());
        append(out, starts_leading_into(image, 300));
        append(out, thumbnail());
        return out;
    },
    [](const RepairResult& r) { expect_archive_of(r, 2, "thumbs-300-starts-into-one-damaged-image"); },
});

const Register chain({
    "thumbs-chain-of-comments",
    ".db",
    [] {
        Bytes out = compound_file_head();
        append(out, comment_chain(100'000));
        append(out, thumbnail());
        return out;
    },
    [](const RepairResult& r) { expect_archive_of(r, 1, "thumbs-chain-of-comments"); },
});

}  // namespace

}  // namespace orvane::core::hostile
