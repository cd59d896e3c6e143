#include "formats/png_decode.h"

#include <png.h>

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "budget.h"
#include "formats/crc32.h"

namespace orvane::core::png {

namespace {

// A header may claim any size; these bound what one decode can allocate (a row of at most
// 8 MB, a few of them inside libpng) and how many ancillary chunks it keeps.
constexpr png_uint_32 kMaxWidth = 1'000'000;
constexpr png_uint_32 kMaxHeight = 1'000'000;
constexpr png_uint_32 kMaxCachedChunks = 1000;
constexpr png_alloc_size_t kMaxChunkAlloc = 8'000'000;

constexpr std::string_view kOverBudget = "limite di lavoro per questo file raggiunto";

// Work a row byte costs by its filter, a unit being about what inflating it costs: libpng undoes
// the Paeth filter several times slower than it inflates, the average filter about twice as slow;
// the others are nearly free.
constexpr std::uint64_t kRowWork = 1;
constexpr std::uint64_t kAverageWork = 2;
constexpr std::uint64_t kPaethWork = 8;
constexpr std::uint64_t kWorstRowWork = kRowWork + kPaethWork;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool is_type(const std::uint8_t* p, const char (&type)[5]) { return std::memcmp(p, type, 4) == 0; }

// --- The fast road -----------------------------------------------------------------------------
//
// libpng inflates with zlib, which takes most of a large image's decode. For a plain image whose
// chunks all check out, the image data is inflated by ISA-L instead (its Adler-32 checked there),
// and libpng reads the same file with that data handed over as stored Deflate blocks: it still
// checks the header, the chunk order, every row's filter and the end, at the cost of a copy. When
// anything is unusual, or the fast road fails, the file is decoded the plain way, whose answer
// stands: the fast road only ever confirms what the plain decode would accept.

constexpr std::uint64_t kStoredBlock = 65535;
constexpr std::uint64_t kMaxSyntheticChunk = std::uint64_t{1} << 30;

struct Layout {
    std::uint64_t idat_begin = 0;  // the first image data chunk of the run
    std::uint64_t idat_end = 0;    // past the last one
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // their data: offset, length
    std::uint64_t raw_size = 0;    // filtered rows, each with its filter byte
    std::uint64_t stride = 0;      // of one row, its filter byte included
};

// Bytes per row of a non-interlaced image, or nothing for a header libpng would refuse.
std::optional<std::uint64_t> row_bytes(std::uint32_t width, std::uint8_t depth, std::uint8_t colour) {
    unsigned channels = 0;
    bool depth_ok = false;
    switch (colour) {
        case 0: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 2: channels = 3, depth_ok = depth == 8 || depth == 16; break;
        case 3: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case 4: channels = 2, depth_ok = depth == 8 || depth == 16; break;
        case 6: channels = 4, depth_ok = depth == 8 || depth == 16; break;
        default: return std::nullopt;
    }
    if (!depth_ok) return std::nullopt;
    return (std::uint64_t{width} * channels * depth + 7) / 8;
}

// Where the image data lies, when the file is one the fast road can take: sound chunks with
// matching CRCs up to IEND, a plain header, one run of image data chunks, a zlib header with the
// full window.
std::optional<Layout> fast_layout(std::span<const std::uint8_t> d) {
    if (d.size() < 8 + 25 || be32(&d[8]) != 13 || !is_type(&d[12], "IHDR")) return std::nullopt;
    const std::uint32_t width = be32(&d[16]), height = be32(&d[20]);
    const std::uint8_t depth = d[24], colour = d[25], compression = d[26], filter = d[27], interlace = d[28];
    if (width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight || compression != 0 || filter != 0 ||
        interlace != 0)
        return std::nullopt;
    const auto row = row_bytes(width, depth, colour);
    if (!row) return std::nullopt;
    Layout layout;
    layout.stride = *row + 1;
    layout.raw_size = std::uint64_t{height} * layout.stride;
    bool run_ended = false, iend = false;
    std::uint64_t at = 8;
    while (!iend) {
        if (d.size() - at < 12) return std::nullopt;
        const std::uint64_t n = be32(&d[at]);
        if (n > d.size() - at - 12) return std::nullopt;
        if (crc32_of(d.subspan(at + 4, n + 4)) != be32(&d[at + 8 + n])) return std::nullopt;
        if (is_type(&d[at + 4], "IDAT")) {
            if (run_ended || n > kMaxChunkAlloc) return std::nullopt;
            if (layout.pieces.empty()) layout.idat_begin = at;
            layout.pieces.emplace_back(at + 8, n);
            layout.idat_end = at + 12 + n;
        } else {
            run_ended = !layout.pieces.empty();
            iend = is_type(&d[at + 4], "IEND");
        }
        at += 12 + n;
    }
    // The zlib header, which may straddle the first chunks.
    std::uint8_t header[2];
    std::size_t got = 0;
    for (const auto& [offset, length] : layout.pieces)
        for (std::uint64_t k = 0; k < length && got < 2; ++k) header[got++] = d[offset + k];
    if (got < 2 || header[0] != 0x78 || (header[1] & 0x20) != 0 || (header[0] << 8 | header[1]) % 31 != 0)
        return std::nullopt;
    return layout;
}

// The input as libpng reads it on the fast road: the file's bytes, with the run of image data
// chunks replaced by chunks that carry a zlib stream of stored blocks, filled from ISA-L's inflate.
class FastSource {
public:
    FastSource(std::span<const std::uint8_t> d, const Layout& layout, Budget& budget)
        : d_(d), layout_(layout), budget_(budget), state_(std::make_unique<inflate_state>()), inflate_(*state_) {
        isal_inflate_init(&inflate_);
        inflate_.crc_flag = ISAL_ZLIB;
        const std::uint64_t blocks = (layout.raw_size + kStoredBlock - 1) / kStoredBlock;
        zlib_size_ = 2 + layout.raw_size + 5 * blocks + 4;
    }

    // Fills `out` whole; false when the image data does not inflate to exactly the rows.
    bool read(std::uint8_t* out, std::uint64_t n) {
        while (n > 0) {
            const std::uint64_t k = next(out, n);
            if (k == 0) return false;
            out += k;
            n -= k;
        }
        return true;
    }

private:
    // Writes up to `n` bytes of what comes next; 0 on failure.
    std::uint64_t next(std::uint8_t* out, std::uint64_t n) {
        if (pos_ < layout_.idat_begin) return copy(out, n, pos_, layout_.idat_begin);
        if (synthetic_done_) {
            const std::uint64_t at = layout_.idat_end + (pos_ - layout_.idat_begin - synthetic_size_);
            if (at >= d_.size()) return 0;
            const std::uint64_t k = std::min<std::uint64_t>(n, d_.size() - at);
            std::memcpy(out, &d_[at], k);
            pos_ += k;
            return k;
        }
        // Chunk framing: length and type, data, then a CRC that libpng is told not to check.
        if (chunk_left_ == 0 && !in_crc_) {
            if (zlib_pos_ == zlib_size_) {
                synthetic_done_ = true;
                synthetic_size_ = pos_ - layout_.idat_begin;
                return next(out, n);
            }
            chunk_left_ = std::min(kMaxSyntheticChunk, zlib_size_ - zlib_pos_);
            framing_ = {};
            put_be32(framing_.data(), static_cast<std::uint32_t>(chunk_left_));
            std::memcpy(framing_.data() + 4, "IDAT", 4);
            framing_left_ = 8;
        }
        if (framing_left_ > 0) return emit_framing(out, n);
        if (in_crc_) {
            const std::uint64_t k = std::min<std::uint64_t>(n, crc_left_);
            std::memset(out, 0, k);
            crc_left_ -= k;
            pos_ += k;
            if (crc_left_ == 0) in_crc_ = false;
            return k;
        }
        const std::uint64_t k = zlib_bytes(out, std::min(n, chunk_left_));
        chunk_left_ -= k;
        pos_ += k;
        if (chunk_left_ == 0 && k > 0) {
            in_crc_ = true;
            crc_left_ = 4;
        }
        return k;
    }

    std::uint64_t copy(std::uint8_t* out, std::uint64_t n, std::uint64_t from, std::uint64_t to) {
        const std::uint64_t k = std::min(n, to - from);
        std::memcpy(out, &d_[from], k);
        pos_ += k;
        return k;
    }

    std::uint64_t emit_framing(std::uint8_t* out, std::uint64_t n) {
        const std::uint64_t k = std::min<std::uint64_t>(n, framing_left_);
        std::memcpy(out, framing_.data() + (8 - framing_left_), k);
        framing_left_ -= k;
        pos_ += k;
        return k;
    }

    static void put_be32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
    }

    // Bytes of the zlib stream of stored blocks, from its current position.
    std::uint64_t zlib_bytes(std::uint8_t* out, std::uint64_t n) {
        if (zlib_pos_ < 2) {
            static constexpr std::uint8_t kHeader[2] = {0x78, 0x01};
            const std::uint64_t k = std::min<std::uint64_t>(n, 2 - zlib_pos_);
            std::memcpy(out, kHeader + zlib_pos_, k);
            zlib_pos_ += k;
            return k;
        }
        if (raw_pos_ == layout_.raw_size && block_header_left_ == 0) {
            // The Adler-32 was checked by ISA-L; libpng is told not to check it again.
            if (!finished() ) return 0;
            const std::uint64_t k = std::min<std::uint64_t>(n, zlib_size_ - zlib_pos_);
            std::memset(out, 0, k);
            zlib_pos_ += k;
            return k;
        }
        if (block_left_ == 0 && block_header_left_ == 0) {
            block_left_ = std::min(kStoredBlock, layout_.raw_size - raw_pos_);
            const bool last = raw_pos_ + block_left_ == layout_.raw_size;
            const auto len = static_cast<std::uint16_t>(block_left_);
            block_header_ = {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(len),
                             static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(~len),
                             static_cast<std::uint8_t>(~len >> 8)};
            block_header_left_ = 5;
        }
        if (block_header_left_ > 0) {
            const std::uint64_t k = std::min<std::uint64_t>(n, block_header_left_);
            std::memcpy(out, block_header_.data() + (5 - block_header_left_), k);
            block_header_left_ -= k;
            zlib_pos_ += k;
            return k;
        }
        const std::uint64_t want = std::min(n, block_left_);
        if (!inflate_into(out, want) || !charge_rows(out, want)) return 0;
        block_left_ -= want;
        raw_pos_ += want;
        zlib_pos_ += want;
        return want;
    }

    // Counts the rows that start among the `n` bytes just inflated at raw_pos_, by their filters.
    bool charge_rows(const std::uint8_t* out, std::uint64_t n) {
        const std::uint64_t stride = layout_.stride;
        std::uint64_t work = n * kRowWork;
        for (std::uint64_t at = (raw_pos_ + stride - 1) / stride * stride; at < raw_pos_ + n; at += stride) {
            const std::uint8_t filter = out[at - raw_pos_];
            work += stride * (filter == 4 ? kPaethWork : filter == 3 ? kAverageWork : 0);
        }
        return budget_.work(work);
    }

    // Feeds ISA-L the image data chunks' data in order.
    bool refill() {
        if (inflate_.avail_in > 0) return true;
        if (piece_ == layout_.pieces.size()) return false;
        const auto [offset, length] = layout_.pieces[piece_++];
        inflate_.next_in = const_cast<std::uint8_t*>(&d_[offset]);
        inflate_.avail_in = static_cast<std::uint32_t>(length);
        return true;
    }

    // One call of the inflater, with more input when it has used up what it had; false on an error
    // or when it can make no progress, the input being spent.
    bool step() {
        const bool more = refill();
        const std::uint32_t out_before = inflate_.avail_out, in_before = inflate_.avail_in;
        const int state_before = inflate_.block_state;
        if (isal_inflate(&inflate_) != ISAL_DECOMP_OK) return false;
        return more || inflate_.avail_out != out_before || inflate_.avail_in != in_before ||
               inflate_.block_state != state_before;
    }

    bool inflate_into(std::uint8_t* out, std::uint64_t n) {
        inflate_.next_out = out;
        inflate_.avail_out = static_cast<std::uint32_t>(n);
        while (inflate_.avail_out > 0) {
            if (inflate_.block_state == ISAL_BLOCK_FINISH) return false;  // the stream ended early
            if (!step()) return false;
        }
        return true;
    }

    // After the rows: the stream ends here, its Adler-32 matches, and no image data follows it.
    bool finished() {
        if (finish_checked_) return finish_ok_;
        finish_checked_ = true;
        std::uint8_t spare[64];
        while (inflate_.block_state != ISAL_BLOCK_FINISH) {
            inflate_.next_out = spare;
            inflate_.avail_out = sizeof spare;
            if (!step() || inflate_.avail_out != sizeof spare) return false;
        }
        finish_ok_ = inflate_.avail_in == 0 && piece_ == layout_.pieces.size();
        return finish_ok_;
    }

    std::span<const std::uint8_t> d_;
    const Layout& layout_;
    Budget& budget_;
    std::unique_ptr<inflate_state> state_;  // large: kept off the stack
    inflate_state& inflate_;
    std::size_t piece_ = 0;
    std::uint64_t pos_ = 0;  // in the stream libpng reads
    std::uint64_t zlib_size_ = 0, zlib_pos_ = 0;
    std::uint64_t chunk_left_ = 0;
    std::array<std::uint8_t, 8> framing_{};
    std::uint64_t framing_left_ = 0;
    bool in_crc_ = false;
    std::uint64_t crc_left_ = 0;
    std::uint64_t raw_pos_ = 0, block_left_ = 0;
    std::array<std::uint8_t, 5> block_header_{};
    std::uint64_t block_header_left_ = 0;
    bool synthetic_done_ = false;
    std::uint64_t synthetic_size_ = 0;
    bool finish_checked_ = false, finish_ok_ = false;
};

// --- libpng --------------------------------------------------------------------------------------

struct Context {
    std::span<const std::uint8_t> data;
    std::uint64_t pos = 0;
    FastSource* fast = nullptr;  // the fast road's source, when taken
    Budget* budget = nullptr;
    std::string error;
    png_uint_32 height = 0;
    int passes = 1;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* ctx = static_cast<Context*>(png_get_io_ptr(png));
    if (ctx->fast) {
        if (!ctx->fast->read(out, n)) png_error(png, "dati dell'immagine non validi");
        return;
    }
    if (n > ctx->data.size() - ctx->pos) png_error(png, "dati terminati prima della fine dell'immagine");
    std::memcpy(out, ctx->data.data() + ctx->pos, n);
    ctx->pos += n;
}

void on_error(png_structp png, png_const_charp message) {
    static_cast<Context*>(png_get_error_ptr(png))->error = message ? message : "";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The only frame libpng may leave by longjmp; `step` holds no object with a destructor.
bool guarded(png_structp png, void (*step)(png_structp, png_infop, Context&), png_infop info, Context& ctx) {
    if (setjmp(png_jmpbuf(png))) return false;
    step(png, info, ctx);
    return true;
}

void read_header(png_structp png, png_infop info, Context& ctx) {
    png_read_info(png, info);
    ctx.passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    ctx.height = png_get_image_height(png, info);
}

// The bytes each pass inflates, counted before it runs.
std::uint64_t pass_bytes(png_structp png, png_infop info, int pass, int passes) {
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const std::uint64_t bits = std::uint64_t{png_get_channels(png, info)} * png_get_bit_depth(png, info);
    const std::uint64_t columns = passes == 1 ? width : PNG_PASS_COLS(width, pass);
    const std::uint64_t rows = passes == 1 ? height : PNG_PASS_ROWS(height, pass);
    if (columns == 0 || rows == 0) return 0;
    return rows * ((columns * bits + 7) / 8 + 1);
}

void read_rows(png_structp png, png_infop info, Context& ctx) {
    // The rows are only checked: no buffer to copy them into.
    for (int pass = 0; pass < ctx.passes; ++pass) {
        // The filters are not seen on this road: every row is counted at the dearest.
        if (!ctx.fast && !ctx.budget->work(pass_bytes(png, info, pass, ctx.passes) * kWorstRowWork))
            png_error(png, kOverBudget.data());
        for (png_uint_32 y = 0; y < ctx.height; ++y) png_read_row(png, nullptr, nullptr);
    }
    png_read_end(png, info);
}

std::expected<void, std::string> run(std::span<const std::uint8_t> data, Budget& budget, FastSource* fast) {
    Context ctx;
    ctx.data = data;
    ctx.fast = fast;
    ctx.budget = &budget;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    if (!png) return std::unexpected(std::string("libpng non disponibile"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(std::string("libpng non disponibile"));
    }
    png_set_read_fn(png, &ctx, read_bytes);
    png_set_user_limits(png, kMaxWidth, kMaxHeight);
    png_set_chunk_cache_max(png, kMaxCachedChunks);
    png_set_chunk_malloc_max(png, kMaxChunkAlloc);
    // Release builds of libpng only warn about a bad Adler-32 or surplus image data.
    png_set_benign_errors(png, 0);
    // Metadata plays no part in the rows; a quirky colour profile or gamma value is no damage to the image.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    if (fast) {
        // Checked already: the critical chunks' CRCs and the image data's Adler-32.
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
    const bool ok = guarded(png, read_header, info, ctx) && guarded(png, read_rows, info, ctx);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::unexpected(std::move(ctx.error));
    return {};
}

}  // namespace

std::expected<void, std::string> decode(std::span<const std::uint8_t> data) {
    // With metadata skipped, libpng no longer notices a chunk standing before the header.
    static constexpr std::uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
    if (data.size() >= 16 && !std::equal(kIhdr, kIhdr + 4, data.begin() + 12))
        return std::unexpected(std::string("il primo blocco non è IHDR"));
    BudgetScope budget(data.size());
    if (data.size() >= 29) {
        // Charged by the dimensions the header declares: the rows at the dearest filter, granted
        // up front, and then what the rows really cost.
        const std::uint32_t width = be32(&data[16]), height = be32(&data[20]);
        if (!picture_fits(*budget, width, height)) return std::unexpected(std::string(budget->why()));
        if (const auto row = row_bytes(width, data[24], data[25]))
            budget->grant_picture(std::uint64_t{height} * (*row + 1) * kWorstRowWork);
    }
    if (const auto layout = fast_layout(data)) {
        FastSource source(data, *layout, *budget);
        if (run(data, *budget, &source)) return {};
    }
    return run(data, *budget, nullptr);
}

}  // namespace orvane::core::png
