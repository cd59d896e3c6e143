#include "formats/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared first, and jerror.h needs jpeglib.h.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include <fmt/format.h>

#include "memory.h"

namespace orvane::core::jpeg {

namespace {

// What the decoder may allocate beyond a multi-scan image's coefficients (row buffers, tables);
// also all that a single-scan image may take.
constexpr std::uint64_t kRowMemory = std::uint64_t{512} << 20;
// Room kept for the rest of the decode when a multi-scan image's coefficients are charged.
constexpr std::uint64_t kWorkRoom = std::uint64_t{64} << 20;
// Real progressive images have a handful of scans, a few dozen at most, and each scan passes over
// every block of its components whatever its coded data holds.
constexpr int kMaxScans = 500;
// Work per block a scan passes over: an empty scan still costs tens of nanoseconds a block.
constexpr std::uint64_t kBlockWork = 32;
// Scans a picture's decode is granted work for: real progressive pictures have about ten.
constexpr std::uint64_t kGrantedScans = 12;
// The input is handed over in pieces, so that the budget is asked as the decoder reads.
constexpr std::size_t kPiece = std::size_t{64} << 10;

constexpr JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};

struct Context {
    jpeg_error_mgr err{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::span<const std::uint8_t> data;
    std::size_t handed = 0;   // input handed to the library or skipped, from the start
    std::size_t charged = 0;  // input counted against the budgets
    bool ended = false;       // the input ran out and an end marker stands in for the rest
    bool absorbing = false;   // reading the scans of a multi-scan image into memory
    Budget* budget = nullptr;
    Budget* reads = nullptr;
    const char* stopped = nullptr;  // why the decode was stopped, when it was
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
Context& context_of(j_decompress_ptr cinfo) { return context_of(reinterpret_cast<j_common_ptr>(cinfo)); }

// Errors that are a limit of the library or of the memory it was given, never a fault of the data.
bool is_limit(int code) {
    switch (code) {
        case JERR_OUT_OF_MEMORY:
        case JERR_NO_BACKING_STORE:
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
    Context& ctx = context_of(cinfo);
    if (is_limit(cinfo->err->msg_code))
        ctx.budget->refuse(cinfo->err->msg_code == JERR_OUT_OF_MEMORY || cinfo->err->msg_code == JERR_NO_BACKING_STORE
                               ? "la memoria concessa al decodificatore JPEG non basta per verificare l'immagine"
                               : "l'immagine supera le dimensioni che il decodificatore JPEG sa trattare");
    std::longjmp(ctx.jump, 1);
}

[[noreturn]] void stop(j_decompress_ptr cinfo, const char* why) {
    context_of(cinfo).stopped = why;
    std::longjmp(context_of(cinfo).jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && is_damage(cinfo->err->msg_code)) std::longjmp(context_of(cinfo).jump, 1);
}

// How far into the input the library has read or skipped.
std::size_t position(const Context& ctx) {
    if (ctx.ended) return ctx.data.size();
    return ctx.handed - ctx.source.bytes_in_buffer;
}

// Counts what was read since the last call; false once a budget is spent.
bool charge(Context& ctx) {
    const std::size_t at = position(ctx);
    const std::uint64_t n = at - ctx.charged;
    ctx.charged = at;
    const bool fits = ctx.budget->work(n);
    const bool reads_fit = !ctx.reads || ctx.reads->work(n);
    return fits && reads_fit;
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    Context& ctx = context_of(cinfo);
    if (!charge(ctx)) stop(cinfo, "work limit for this input reached");
    if (ctx.handed >= ctx.data.size()) {
        // As the library's own memory source does: an end marker after the warning.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        ctx.ended = true;
        ctx.source.next_input_byte = kEndMarker;
        ctx.source.bytes_in_buffer = sizeof kEndMarker;
        return TRUE;
    }
    const std::size_t n = std::min(kPiece, ctx.data.size() - ctx.handed);
    ctx.source.next_input_byte = ctx.data.data() + ctx.handed;
    ctx.source.bytes_in_buffer = n;
    ctx.handed += n;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    Context& ctx = context_of(cinfo);
    const auto n = static_cast<std::size_t>(count);
    if (n <= ctx.source.bytes_in_buffer) {
        ctx.source.next_input_byte += n;
        ctx.source.bytes_in_buffer -= n;
        return;
    }
    // Past what was handed over: the next read starts there, or ends the image.
    const std::size_t beyond = n - ctx.source.bytes_in_buffer;
    ctx.source.bytes_in_buffer = 0;
    if (!ctx.ended) ctx.handed += std::min(beyond, ctx.data.size() - ctx.handed);
}

// Called before each row of blocks that a multi-scan image's scans bring in.
void on_progress(j_common_ptr common) {
    const auto cinfo = reinterpret_cast<j_decompress_ptr>(common);
    Context& ctx = context_of(cinfo);
    if (!ctx.absorbing) return;
    if (cinfo->input_scan_number > kMaxScans) stop(cinfo, "too many scans");
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo->comps_in_scan; ++i)
        blocks += std::uint64_t{cinfo->cur_comp_info[i]->width_in_blocks} *
                  static_cast<std::uint64_t>(cinfo->cur_comp_info[i]->v_samp_factor);
    if (!ctx.budget->work(blocks * kBlockWork)) stop(cinfo, "work limit for this input reached");
}

void read_markers(jpeg_decompress_struct& cinfo) {
    // A stream of tables alone holds no image.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) ERREXIT(&cinfo, JERR_NO_IMAGE);
}

// A multi-scan image holds every coefficient until its last scan: the memory its declared size
// needs, laid out as the library pads it, is given to the library when it fits what a phase may
// produce and what the system can still give. The work of touching it is charged with the rest.
void hold_coefficients(jpeg_decompress_struct& cinfo) {
    Context& ctx = context_of(&cinfo);
    std::uint64_t bytes = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        const auto round_up = [](std::uint64_t n, int to) { return (n + to - 1) / to * to; };
        bytes += round_up(c.width_in_blocks, c.h_samp_factor) * round_up(c.height_in_blocks, c.v_samp_factor) *
                 sizeof(JBLOCK);
    }
    const std::uint64_t need = bytes + kWorkRoom;
    if (need > ctx.budget->output_left() || (need > kRowMemory && need > memory_available())) {
        ctx.budget->refuse(fmt::format("l'immagine richiede per la verifica più memoria di quanta le si possa "
                                       "concedere: {} byte",
                                       need));
        stop(&cinfo, "memory limit for this input reached");
    }
    cinfo.mem->max_memory_to_use = static_cast<long>(std::max(need, kRowMemory));
}

void read_header(jpeg_decompress_struct& cinfo) {
    read_markers(cinfo);
    Context& ctx = context_of(&cinfo);
    if (!picture_fits(*ctx.budget, cinfo.image_width, cinfo.image_height)) stop(&cinfo, "picture too large");
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.num_components; ++i)
        blocks += std::uint64_t{cinfo.comp_info[i].width_in_blocks} * cinfo.comp_info[i].height_in_blocks;
    const bool multi_scan = jpeg_has_multiple_scans(&cinfo);
    if (multi_scan) hold_coefficients(cinfo);
    // What decoding the declared picture costs, charged below as the decode goes.
    const std::uint64_t samples = std::uint64_t{cinfo.image_width} * cinfo.image_height *
                                  static_cast<std::uint64_t>(cinfo.num_components);
    ctx.budget->grant_picture(samples + (multi_scan ? blocks * (sizeof(JBLOCK) + kGrantedScans * kBlockWork) : 0));
    // Every coefficient of a multi-scan image is kept, and the first scan touches all of that memory.
    if (multi_scan && !ctx.budget->work(blocks * sizeof(JBLOCK))) stop(&cinfo, "work limit for this input reached");
    ctx.absorbing = true;
    jpeg_start_decompress(&cinfo);
    ctx.absorbing = false;
}

void read_rows(jpeg_decompress_struct& cinfo, JSAMPLE* row) {
    Context& ctx = context_of(&cinfo);
    const std::uint64_t samples = std::uint64_t{cinfo.output_width} * static_cast<std::uint64_t>(cinfo.output_components);
    JSAMPROW rows[1] = {row};
    while (cinfo.output_scanline < cinfo.output_height) {
        if (!ctx.budget->work(samples)) stop(&cinfo, "work limit for this input reached");
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
    }
    jpeg_finish_decompress(&cinfo);
}

// The only frames libjpeg may leave by longjmp; none holds an object with a destructor.
bool guarded_open(jpeg_decompress_struct& cinfo, Context& ctx) {
    if (setjmp(ctx.jump)) return false;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(kRowMemory);
    ctx.source.init_source = init_source;
    ctx.source.fill_input_buffer = fill_input_buffer;
    ctx.source.skip_input_data = skip_input_data;
    ctx.source.resync_to_restart = jpeg_resync_to_restart;
    ctx.source.term_source = term_source;
    cinfo.src = &ctx.source;
    ctx.progress.progress_monitor = on_progress;
    cinfo.progress = &ctx.progress;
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

namespace {

// Runs libjpeg on `data` through `steps`, which reads as far as it needs; on failure, why.
template <typename Steps>
std::expected<void, std::string> run(std::span<const std::uint8_t> data, Budget* reads, std::size_t* read, Steps steps) {
    static_assert(offsetof(Context, err) == 0);
    BudgetScope budget(data.size());
    if (!budget->work(0)) {
        if (read) *read = 0;
        return std::unexpected(std::string("work limit for this input reached"));
    }
    Context ctx;
    ctx.data = data;
    ctx.budget = &*budget;
    ctx.reads = reads;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&ctx.err);
    ctx.err.error_exit = on_error;
    ctx.err.emit_message = on_message;

    const bool ok = guarded_open(cinfo, ctx) && steps(cinfo, ctx);
    charge(ctx);
    if (read) *read = position(ctx);
    std::string message;
    if (ctx.stopped) {
        message = ctx.stopped;
    } else if (!ok) {
        char text[JMSG_LENGTH_MAX] = {};
        ctx.err.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
        message = text;
    }
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return std::unexpected(std::move(message));
    return {};
}

}  // namespace

std::expected<void, std::string> decode(std::span<const std::uint8_t> data, Budget* reads, std::size_t* read) {
    return run(data, reads, read, [](jpeg_decompress_struct& cinfo, Context& ctx) {
        if (!guarded_header(cinfo, ctx)) return false;
        std::vector<JSAMPLE> row(static_cast<std::size_t>(cinfo.output_width) *
                                 static_cast<std::size_t>(cinfo.output_components));
        return guarded_rows(cinfo, ctx, row.data());
    });
}

}  // namespace orvane::core::jpeg
