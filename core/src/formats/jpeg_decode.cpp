#include "formats/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared first, and jerror.h needs jpeglib.h.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <csetjmp>
#include <vector>

namespace orvane::core::jpeg {

namespace {

// Progressive and multi-scan images keep every coefficient in memory; a header may claim any size.
constexpr long kMaxMemory = 512L << 20;

struct Context {
    jpeg_error_mgr err{};
    std::jmp_buf jump{};
    std::vector<JSAMPLE>* row = nullptr;
};

// Warnings that mean the image data is damaged or incomplete; the library would go on and paint
// grey blocks, which is exactly what a decode check must not accept.
bool is_damage(int code) {
    switch (code) {
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            return true;
        default:
            return false;
    }
}

Context& context_of(j_common_ptr cinfo) { return *reinterpret_cast<Context*>(cinfo->err); }

[[noreturn]] void on_error(j_common_ptr cinfo) { std::longjmp(context_of(cinfo).jump, 1); }

void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && is_damage(cinfo->err->msg_code)) std::longjmp(context_of(cinfo).jump, 1);
}

void read_header(jpeg_decompress_struct& cinfo) {
    // A stream of tables alone holds no image.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) ERREXIT(&cinfo, JERR_NO_IMAGE);
    jpeg_start_decompress(&cinfo);
}

void read_rows(jpeg_decompress_struct& cinfo, JSAMPLE* row) {
    JSAMPROW rows[1] = {row};
    while (cinfo.output_scanline < cinfo.output_height)
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
    jpeg_finish_decompress(&cinfo);
}

// The only frames libjpeg may leave by longjmp; none holds an object with a destructor.
bool guarded_open(jpeg_decompress_struct& cinfo, Context& ctx, std::span<const std::uint8_t> data) {
    if (setjmp(ctx.jump)) return false;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kMaxMemory;
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    return true;
}

bool guarded_header(jpeg_decompress_struct& cinfo, Context& ctx) {
    if (setjmp(ctx.jump)) return false;
    read_header(cinfo);
    return true;
}

bool guarded_rows(jpeg_decompress_struct& cinfo, Context& ctx, JSAMPLE* row) {
    if (setjmp(ctx.jump)) return false;
    read_rows(cinfo, row);
    return true;
}

}  // namespace

std::expected<void, std::string> decode(std::span<const std::uint8_t> data) {
    static_assert(offsetof(Context, err) == 0);
    Context ctx;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&ctx.err);
    ctx.err.error_exit = on_error;
    ctx.err.emit_message = on_message;

    std::vector<JSAMPLE> row;
    bool ok = guarded_open(cinfo, ctx, data) && guarded_header(cinfo, ctx);
    if (ok) {
        row.resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components));
        ok = guarded_rows(cinfo, ctx, row.data());
    }
    std::string message;
    if (!ok) {
        char text[JMSG_LENGTH_MAX] = {};
        ctx.err.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
        message = text;
    }
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return std::unexpected(std::move(message));
    return {};
}

}  // namespace orvane::core::jpeg
