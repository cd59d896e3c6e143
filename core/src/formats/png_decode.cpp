#include "formats/png_decode.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace orvane::core::png {

namespace {

// A header may claim any size; these bound what one decode can allocate (a row of at most
// 8 MB, a few of them inside libpng) and how many ancillary chunks it keeps.
constexpr png_uint_32 kMaxWidth = 1'000'000;
constexpr png_uint_32 kMaxHeight = 1'000'000;
constexpr png_uint_32 kMaxCachedChunks = 1000;
constexpr png_alloc_size_t kMaxChunkAlloc = 8'000'000;

struct Context {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::string error;
    png_uint_32 height = 0;
    int passes = 1;
    png_bytep row = nullptr;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* ctx = static_cast<Context*>(png_get_io_ptr(png));
    if (n > ctx->size - ctx->pos) png_error(png, "dati terminati prima della fine dell'immagine");
    std::memcpy(out, ctx->data + ctx->pos, n);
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

void read_rows(png_structp png, png_infop info, Context& ctx) {
    for (int pass = 0; pass < ctx.passes; ++pass)
        for (png_uint_32 y = 0; y < ctx.height; ++y) png_read_row(png, ctx.row, nullptr);
    png_read_end(png, info);
}

}  // namespace

std::expected<void, std::string> decode(std::span<const std::uint8_t> data) {
    // With metadata skipped, libpng no longer notices a chunk standing before the header.
    static constexpr std::uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
    if (data.size() >= 16 && !std::equal(kIhdr, kIhdr + 4, data.begin() + 12))
        return std::unexpected(std::string("il primo blocco non è IHDR"));
    Context ctx;
    ctx.data = data.data();
    ctx.size = data.size();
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

    std::vector<png_byte> row;
    bool ok = guarded(png, read_header, info, ctx);
    if (ok) {
        row.resize(png_get_rowbytes(png, info));
        ctx.row = row.data();
        ok = guarded(png, read_rows, info, ctx);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::unexpected(std::move(ctx.error));
    return {};
}

}  // namespace orvane::core::png
