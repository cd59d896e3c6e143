/*
 * Checks embedded JPEG and JPEG 2000 pictures by decoding them whole, returning a damage message
 * or nothing. JPEG data goes through jpeg::decode; a failure whose text starts like one of
 * libjpeg's own limit messages is charged to the budget as a refusal rather than reported as
 * damage. JPEG 2000 data is fed to OpenJPEG from memory through three stream callbacks over a
 * shared Source. The header is read first, so the declared size can be checked and charged before
 * the full decode. A Decoder owns the stream, codec and image, so every early return releases
 * them.
 */
#include "formats/pdf_pictures.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <openjpeg.h>

#include "budget.h"
#include "formats/jpeg_decode.h"

namespace orvane::core::pdf::pictures {

namespace {

// libjpeg's message texts, indexed by code: a second inclusion of jerror.h lists them. Two of them
// name macros of the library's private version header; their texts are not needed here.
#define JCOPYRIGHT_SHORT ""
#define JVERSION ""
#define JMESSAGE(code, string) string,
// Each JMESSAGE entry expands to its text and a comma, so entry i is the text of message code i;
// the trailing null ends the list.
constexpr const char* kJpegMessages[] = {
#include <jerror.h>
    nullptr};
#undef JMESSAGE
#undef JVERSION
#undef JCOPYRIGHT_SHORT

// Whether libjpeg stopped at a limit of ours or its own rather than at something in the data.
bool is_limit(std::string_view message) {
    for (const int code : {JERR_OUT_OF_MEMORY, JERR_NO_BACKING_STORE, JERR_IMAGE_TOO_BIG, JERR_WIDTH_OVERFLOW}) {
        const std::string_view text = kJpegMessages[code];
        // Only the part before the first '%' is compared, because libjpeg fills in arguments
        // there: a text "X %u Y" matches any message starting with "X ".
        if (message.starts_with(text.substr(0, text.find('%')))) return true;
    }
    return false;
}

// OpenJPEG keeps every sample of a tile as a 32-bit integer, and a copy while it transforms it.
constexpr std::uint64_t kJpxBytesPerSample = 8;
// With 8 bytes per sample this caps a picture at 33,554,432 samples: 4000 by 4000 with 3
// components is 48 million samples, or 384 MiB, so it is refused.
constexpr std::uint64_t kJpxMemory = std::uint64_t{256} << 20;
// Decoding a JPEG 2000 sample costs about as much as inflating this many bytes.
constexpr std::uint64_t kJpxWorkPerSample = 48;

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Returning (OPJ_SIZE_T)-1 tells OpenJPEG the stream has ended; a read near the end returns fewer
// bytes than asked.
OPJ_SIZE_T read_source(void* buffer, OPJ_SIZE_T n, void* user) {
    auto& s = *static_cast<Source*>(user);
    if (s.pos >= s.size) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t take = std::min<std::size_t>(n, s.size - s.pos);
    std::memcpy(buffer, s.data + s.pos, take);
    s.pos += take;
    return take;
}

// Moves at most to the start or the end and returns the distance actually moved: at pos 10 of 15,
// skipping 20 moves 5 and returns 5.
OPJ_OFF_T skip_source(OPJ_OFF_T n, void* user) {
    auto& s = *static_cast<Source*>(user);
    if (n < 0) {
        const auto back = std::min<std::size_t>(static_cast<std::size_t>(-n), s.pos);
        s.pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    // min(pos, size) keeps the subtraction from wrapping if pos ever lies past the end.
    const auto ahead = std::min<std::size_t>(static_cast<std::size_t>(n), s.size - std::min(s.pos, s.size));
    s.pos += ahead;
    return static_cast<OPJ_OFF_T>(ahead);
}

OPJ_BOOL seek_source(OPJ_OFF_T n, void* user) {
    auto& s = *static_cast<Source*>(user);
    // pos may equal size, after which reads report the end of the stream.
    if (n < 0 || static_cast<std::uint64_t>(n) > s.size) return OPJ_FALSE;
    s.pos = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

// Only the first error is kept, without trailing newlines and spaces, so it reads cleanly after
// the colon in the damage message.
void keep_first(const char* message, void* user) {
    auto& first = *static_cast<std::string*>(user);
    if (!first.empty()) return;
    first = message;
    while (!first.empty() && (first.back() == '\n' || first.back() == ' ')) first.pop_back();
}

void ignore(const char*, void*) {}

// Whatever OpenJPEG holds for one decode, released on every path.
struct Decoder {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    ~Decoder() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

}  // namespace

std::optional<std::string> check_jpeg(const std::uint8_t* data, std::size_t size, Budget& budget) {
    BudgetScope scope(budget);
    const auto decoded = jpeg::decode({data, size});
    // A successful decode has nothing to report, and a spent budget already carries its own
    // reason.
    if (decoded || budget.spent()) return std::nullopt;
    if (is_limit(decoded.error())) {
        budget.refuse(fmt::format("un'immagine JPEG non si può decodificare entro i limiti di memoria ({})", decoded.error()));
        return std::nullopt;
    }
    return fmt::format("immagine JPEG danneggiata: {}", decoded.error());
}

std::optional<std::string> check_jpx(const std::uint8_t* data, std::size_t size, Budget& budget) {
    // Data starting with the 12 bytes of kBox is read as a JP2 file, anything else as a bare
    // codestream; data shorter than 12 bytes compares unequal.
    constexpr std::string_view kBox("\0\0\0\x0CjP  \r\n\x87\n", 12);
    const bool boxed = std::string_view(reinterpret_cast<const char*>(data), std::min(size, kBox.size())) == kBox;
    Source source{data, size};
    std::string error;
    Decoder d;
    d.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    d.codec = opj_create_decompress(boxed ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!d.stream || !d.codec) {
        budget.refuse("memoria insufficiente per decodificare un'immagine JPEG 2000");
        return std::nullopt;
    }
    opj_stream_set_user_data(d.stream, &source, nullptr);
    opj_stream_set_user_data_length(d.stream, size);
    opj_stream_set_read_function(d.stream, read_source);
    opj_stream_set_skip_function(d.stream, skip_source);
    opj_stream_set_seek_function(d.stream, seek_source);
    opj_set_error_handler(d.codec, keep_first, &error);
    opj_set_warning_handler(d.codec, ignore, nullptr);
    opj_set_info_handler(d.codec, ignore, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    // The input size is charged before any decoding starts.
    if (!budget.work(size)) return std::nullopt;
    auto damaged = [&](std::string_view what) {
        return fmt::format("immagine JPEG 2000 danneggiata: {}{}{}", what, error.empty() ? "" : ": ", error);
    };
    // Strict mode makes truncated data fail instead of decoding in part.
    if (!opj_setup_decoder(d.codec, &parameters) || !opj_decoder_set_strict_mode(d.codec, OPJ_TRUE))
        return damaged("decodificatore non impostato");
    if (!opj_read_header(d.stream, d.codec, &d.image) || !d.image) return damaged("intestazione illeggibile");
    const std::uint64_t width = d.image->x1 - d.image->x0;
    const std::uint64_t height = d.image->y1 - d.image->y0;
    if (!picture_fits(budget, width, height)) return std::nullopt;
    const std::uint64_t samples = width * height * d.image->numcomps;
    if (samples * kJpxBytesPerSample > kJpxMemory) {
        budget.refuse(fmt::format("un'immagine JPEG 2000 è troppo grande per essere verificata: {} milioni di campioni "
                                  "dichiarati, oltre il limite di {}",
                                  (samples + 999'999) / 1'000'000, kJpxMemory / kJpxBytesPerSample / 1'000'000));
        return std::nullopt;
    }
    // The charge follows the declared sample count, not the bytes read: 1 million samples cost 48
    // million units.
    budget.grant_picture(samples * kJpxWorkPerSample);
    if (!budget.work(samples * kJpxWorkPerSample)) return std::nullopt;
    if (!opj_decode(d.codec, d.stream, d.image) || !opj_end_decompress(d.codec, d.stream))
        return damaged("dati che non si decodificano");
    return std::nullopt;
}

}  // namespace orvane::core::pdf::pictures
