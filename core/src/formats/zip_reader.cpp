// ZIP reader over bytes in memory. The directory is found from the end record backwards, as every
// mainstream reader does; data of an entry is only touched by read().

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "budget.h"
#include "formats/crc32.h"
#include "formats/utf.h"
#include "formats/zip.h"

namespace orvane::core::zip {

namespace {

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagPatched = 0x0020;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Largest buffer set aside before a whole read has produced anything; it grows from there.
constexpr std::uint64_t kWholeBufferCap = std::uint64_t{128} << 20;
// Deflate cannot expand more than 1032 to 1; a declared size above that is a lie.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// Largest entry that a check decodes in one piece into its scratch memory.
constexpr std::uint64_t kScratchCap = std::uint64_t{8} << 20;
// Memory an LZMA decoder (XZ's or ZIP's own) may take; an entry that needs more is not verified.
constexpr std::uint64_t kLzmaMemLimit = std::uint64_t{256} << 20;
// Work each byte of a slow decoder's output costs beyond what inflating it would: bzip2 and LZMA
// put out highly repetitive data about eight times slower than inflate does.
constexpr std::uint64_t kBzip2Work = 8;
constexpr std::uint64_t kLzmaWork = 8;
// ZIP's LZMA data starts with the encoder's version, the size of the properties and the properties.
constexpr std::size_t kLzmaHeader = 4;
constexpr std::size_t kLzmaProperties = 5;
// Room taken in an entry's data by encryption: the traditional header, and for AES the MAC and the
// password check besides the salt.
constexpr std::uint64_t kZipCryptoHeader = 12;
constexpr std::uint64_t kAesOverhead = 2 + 10;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint16_t kFlagDescriptor = 0x0008;

Error fail(std::string text) { return Error{std::move(text)}; }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string decode_name(ByteView raw, std::uint16_t flags) {
    if (flags & kFlagUtf8) return utf::decode_utf8_lossy(raw);
    std::string out;
    out.reserve(raw.size());
    for (std::uint8_t b : raw) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            utf::append_utf8(out, kCp437High[b - 0x80]);
        }
    }
    return out;
}

// The last end-record signature within the maximum comment length from the end whose comment
// fits in the input; failing that (a cut comment), the last signature at all.
std::optional<std::uint64_t> find_end_record(ByteView data) {
    if (data.size() < kEndSize) return std::nullopt;
    const std::size_t last = data.size() - kEndSize;
    const std::size_t lowest = last > 0xFFFF ? last - 0xFFFF : 0;
    std::optional<std::uint64_t> fallback;
    for (std::size_t i = last + 1; i-- > lowest;) {
        if (data[i] != 0x50 || le32(&data[i]) != kEndSig) continue;
        if (le16(&data[i + 20]) <= last - i) return i;
        if (!fallback) fallback = i;
    }
    return fallback;
}

// Applies the ZIP64 extended information field: each 32-bit field that holds its maximum is
// replaced, in the order uncompressed size, compressed size, local header offset.
Result<void> apply_extra(ByteView extra, EntryInfo& info) {
    std::size_t pos = 0;
    while (extra.size() - pos >= 4) {
        const std::uint16_t tag = le16(&extra[pos]);
        const std::uint16_t length = le16(&extra[pos + 2]);
        pos += 4;
        if (length > extra.size() - pos) return std::unexpected(fail("campo extra danneggiato"));
        if (tag == 0x0001) {
            ByteView field = extra.subspan(pos, length);
            std::size_t at = 0;
            auto take = [&](std::uint64_t& value) -> bool {
                if (value != 0xFFFFFFFF) return true;
                if (field.size() - at < 8) return false;
                value = le64(&field[at]);
                at += 8;
                return true;
            };
            if (!take(info.uncompressed_size) || !take(info.compressed_size) ||
                !take(info.local_header_offset)) {
                return std::unexpected(fail("campo extra ZIP64 danneggiato"));
            }
        }
        pos += length;
    }
    return {};
}

bool supported_method(std::uint16_t method) {
    return method == kStored || method == kDeflate || method == kBzip2 || method == kLzma || method == kZstd ||
           method == kXz;
}

// The payload of the first extra field with this tag, if the fields are well-formed up to it.
std::optional<ByteView> find_extra(ByteView extra, std::uint16_t tag) {
    std::size_t pos = 0;
    while (extra.size() - pos >= 4) {
        const std::uint16_t id = le16(&extra[pos]);
        const std::uint16_t length = le16(&extra[pos + 2]);
        pos += 4;
        if (length > extra.size() - pos) return std::nullopt;
        if (id == tag) return extra.subspan(pos, length);
        pos += length;
    }
    return std::nullopt;
}

// Patch data (flag bit 5) is named as a method of its own.
constexpr std::uint16_t kPatchData = 0xFFFF;
// Methods named in a reason; any others are only said to exist.
constexpr std::size_t kNamedMethods = 3;

// The methods the format defines that no library here decodes, by name; nothing for a number the
// format does not define, which only damage would put there.
std::optional<std::string> undecoded_method(std::uint16_t method) {
    switch (method) {
        case kPatchData: return "dati patch";
        case 1: return "Shrink";
        case 2: case 3: case 4: case 5: return "Reduce";
        case 6: return "Implode";
        case kDeflate64: return "Deflate64";
        case 10: return "Implode DCL";
        case 16: return "CMPSC";
        case 18: return "TERSE";
        case 19: return "LZ77";
        case 20: return "metodo 20";
        case 94: return "MP3";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case kPpmd: return "PPMd";
        default: return std::nullopt;
    }
}

constexpr std::size_t kChunk = std::size_t{1} << 20;
// Largest piece handed to a decoder that counts in 32 bits.
constexpr std::size_t kPiece = std::size_t{1} << 30;

Error too_large() { return fail("i dati superano la dimensione dichiarata"); }
Error cut_short() { return fail("dati compressi troncati"); }
Error out_of_budget() { return fail("limite di lavoro per questo file raggiunto"); }
Error too_much_memory(std::string text) { return Error{std::move(text), Limit::Memory}; }

}  // namespace

// Where a decoder writes: the whole content, grown as it fills up to the declared size, or one
// chunk of scratch memory handed to a consumer each time it fills. Once the declared size is
// reached the decoder is handed a one-byte spill slot: anything written there means the entry
// holds more data than its record says. Every byte produced counts against the budget; the
// CRC-32 is taken as the bytes come, while they are still in the cache.
class Output {
public:
    // Keeps the whole content.
    Output(std::uint64_t declared, std::uint64_t compressed, Budget& budget)
        : declared_(declared), buffer_(&own_), whole_(true), budget_(budget) {
        const std::uint64_t guess =
            std::min<std::uint64_t>({declared, std::max<std::uint64_t>(compressed * 4, 1 << 16),
                                     kWholeBufferCap, budget.output_left()});
        own_.resize(static_cast<std::size_t>(guess));
    }
    // Streams through `chunk`.
    Output(std::uint64_t declared, Bytes& chunk, const Consumer& consume, Budget& budget)
        : declared_(declared), buffer_(&chunk), whole_(false), consume_(&consume), budget_(budget) {
        if (chunk.size() < kChunk) chunk.resize(kChunk);
    }

    std::uint8_t* room() {
        if (total_ == declared_) return &spill_;
        Bytes& b = *buffer_;
        if (filled_ == b.size()) {
            if (whole_) {
                const std::uint64_t grown = std::min<std::uint64_t>(
                    declared_, std::max<std::uint64_t>(b.size() * std::uint64_t{2}, 1 << 16));
                b.resize(static_cast<std::size_t>(grown));
            } else {
                flush();
            }
        }
        return b.data() + filled_;
    }
    // Free bytes behind room(), capped for decoders that count in 32 bits.
    std::size_t room_size(std::size_t cap = SIZE_MAX) const {
        if (total_ == declared_) return 1;
        return static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer_->size() - filled_, declared_ - total_, cap}));
    }
    Result<void> advance(std::size_t written) {
        if (written == 0) return {};
        if (total_ == declared_) return std::unexpected(too_large());
        if (!budget_.produce(written) || !budget_.work(written * cost_)) return std::unexpected(out_of_budget());
        crc_ = crc32_update(crc_, buffer_->data() + filled_, written);
        filled_ += written;
        total_ += written;
        return {};
    }
    // Room for the whole content at once, for a decoder that needs it; none when that would not
    // fit the budget or, streaming, the scratch memory's largest size.
    std::uint8_t* whole_room(std::uint64_t size) {
        if (size > budget_.output_left() || (!whole_ && size > kScratchCap)) return nullptr;
        if (buffer_->size() < size) buffer_->resize(static_cast<std::size_t>(size));
        return buffer_->data();
    }
    // The decoder wrote `written` bytes into whole_room.
    Result<void> commit(std::size_t written) {
        if (auto advanced = advance(written); !advanced) return advanced;
        if (!whole_) flush();
        return {};
    }
    // Content that needs no decoding (a stored entry): checked in place when streaming.
    Result<void> pass(ByteView data) {
        if (whole_) {
            own_.assign(data.begin(), data.end());
            filled_ = data.size();
        } else if (*consume_) {
            (*consume_)(data);
        }
        crc_ = crc32_update(crc_, data.data(), data.size());
        total_ = data.size();
        return {};
    }
    Result<void> finish(std::uint32_t crc32) {
        if (!whole_) flush();
        if (total_ != declared_) return std::unexpected(fail("dimensione non corrispondente"));
        if (crc_ != crc32) return std::unexpected(fail("CRC non corrispondente"));
        return {};
    }
    // Each byte written from here on also counts `units` of work.
    void costs(std::uint64_t units) { cost_ = units; }
    Bytes take() {
        own_.resize(static_cast<std::size_t>(filled_));
        return std::move(own_);
    }

private:
    void flush() {
        if (filled_ > 0 && *consume_) (*consume_)(ByteView(buffer_->data(), static_cast<std::size_t>(filled_)));
        filled_ = 0;
    }

    std::uint64_t declared_;
    std::uint64_t total_ = 0;
    std::uint64_t filled_ = 0;  // of the buffer
    Bytes own_;
    Bytes* buffer_;
    bool whole_;
    const Consumer* consume_ = nullptr;
    Budget& budget_;
    std::uint32_t crc_ = 0;
    std::uint64_t cost_ = 0;
    std::uint8_t spill_ = 0;
};

namespace {

Result<void> inflate_entry(ByteView in, std::uint64_t declared, Output& out, inflate_state& s,
                           libdeflate_decompressor* whole) {
    // libdeflate is the faster decoder but needs all the room at once: used for sizes the data can
    // really produce. On bad data the streaming decoder runs too, and tells cut from corrupt.
    if (whole && declared <= in.size() * kMaxDeflateRatio + 64) {
        if (std::uint8_t* room = out.whole_room(declared)) {
            std::size_t produced = 0;
            const auto rc = libdeflate_deflate_decompress(whole, in.data(), in.size(), room,
                                                          static_cast<std::size_t>(declared), &produced);
            if (rc == LIBDEFLATE_SUCCESS) return out.commit(produced);
            if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return std::unexpected(too_large());
        }
    }
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;
    std::size_t pos = 0;
    for (;;) {
        if (s.avail_in == 0 && pos < in.size()) {
            const std::size_t n = std::min(in.size() - pos, kPiece);
            s.next_in = const_cast<std::uint8_t*>(in.data() + pos);
            s.avail_in = static_cast<std::uint32_t>(n);
            pos += n;
        }
        const std::uint32_t before = s.avail_in;
        s.next_out = out.room();
        const std::size_t space = out.room_size(kPiece);
        s.avail_out = static_cast<std::uint32_t>(space);
        const int rc = isal_inflate(&s);
        const std::size_t written = space - s.avail_out;
        if (auto advanced = out.advance(written); !advanced) return advanced;
        if (rc != ISAL_DECOMP_OK) return std::unexpected(fail("dati Deflate non validi"));
        if (s.block_state == ISAL_BLOCK_FINISH) return {};
        if (written == 0 && s.avail_in == before) {
            if (s.avail_in == 0 && pos == in.size()) return std::unexpected(cut_short());
            return std::unexpected(fail("dati Deflate non validi"));
        }
    }
}

Result<void> bunzip_entry(ByteView in, Output& out) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::unexpected(fail("memoria insufficiente"));
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t chunk = std::min<std::size_t>(in.size() - pos, UINT_MAX);
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + pos));
        s.avail_in = static_cast<unsigned>(chunk);
        s.next_out = reinterpret_cast<char*>(out.room());
        const std::size_t space = out.room_size(UINT_MAX);
        s.avail_out = static_cast<unsigned>(space);
        const int rc = BZ2_bzDecompress(&s);
        pos += chunk - s.avail_in;
        const std::size_t written = space - s.avail_out;
        if (auto advanced = out.advance(written); !advanced) return advanced;
        if (rc == BZ_STREAM_END) return {};
        if (rc == BZ_MEM_ERROR) return std::unexpected(fail("memoria insufficiente"));
        if (rc != BZ_OK) return std::unexpected(fail("dati BZIP2 non validi"));
        if (pos == in.size() && written == 0 && chunk - s.avail_in == 0) {
            return std::unexpected(cut_short());
        }
    }
}

Result<void> unzstd_entry(ByteView in, Output& out) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!d) return std::unexpected(fail("memoria insufficiente"));
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
        const std::size_t before = input.pos;
        ZSTD_outBuffer output{out.room(), out.room_size(), 0};
        const std::size_t pending = ZSTD_decompressStream(d.get(), &output, &input);
        if (ZSTD_isError(pending)) return std::unexpected(fail("dati Zstandard non validi"));
        if (auto advanced = out.advance(output.pos); !advanced) return advanced;
        if (pending == 0 && input.pos == input.size) return {};
        if (input.pos == input.size && input.pos == before && output.pos == 0) {
            return std::unexpected(cut_short());
        }
    }
}

// Runs an LZMA decoder of liblzma's over the whole input; `format` names its data in failures.
Result<void> run_lzma(lzma_stream& s, ByteView in, Output& out, std::string_view format) {
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    s.next_in = in.data();
    s.avail_in = in.size();
    for (;;) {
        s.next_out = out.room();
        const std::size_t space = out.room_size();
        s.avail_out = space;
        const lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        if (auto advanced = out.advance(space - s.avail_out); !advanced) return advanced;
        if (rc == LZMA_STREAM_END) return {};
        if (rc == LZMA_OK) continue;
        if (rc == LZMA_BUF_ERROR) return std::unexpected(cut_short());
        if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR)
            return std::unexpected(too_much_memory(fmt::format("dati {} che richiedono troppa memoria", format)));
        return std::unexpected(fail(fmt::format("dati {} non validi", format)));
    }
}

Result<void> unxz_entry(ByteView in, Output& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kLzmaMemLimit, 0) != LZMA_OK) {
        return std::unexpected(fail("memoria insufficiente"));
    }
    return run_lzma(s, in, out, "XZ");
}

// ZIP's LZMA: liblzma's LZMA1 after a small header. The size is known from the directory; the end
// marker that some writers add (flag bit 1) is then accepted right after the last byte.
Result<void> unlzma_entry(ByteView in, std::uint64_t declared, Output& out) {
    if (in.size() < kLzmaHeader + kLzmaProperties) return std::unexpected(cut_short());
    if (le16(&in[2]) != kLzmaProperties) return std::unexpected(fail("intestazione LZMA non valida"));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, in.data() + kLzmaHeader, kLzmaProperties) != LZMA_OK)
        return std::unexpected(fail("proprietà LZMA non valide"));
    std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(static_cast<lzma_options_lzma*>(filters[0].options),
                                                                std::free);
    // No match reaches further back than the content is long: a larger window would only take memory.
    options->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(options->dict_size, std::max<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN)));
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*options, declared);
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    if (lzma_raw_decoder_memusage(filters) > kLzmaMemLimit)
        return std::unexpected(too_much_memory("dati LZMA che richiedono troppa memoria"));
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return std::unexpected(fail("proprietà LZMA non valide"));
    return run_lzma(s, in.subspan(kLzmaHeader + kLzmaProperties), out, "LZMA");
}

}  // namespace

EndRecord read_end_record(ByteView data, std::uint64_t at) {
    const std::uint8_t* e = &data[at];
    EndRecord end;
    end.position = at;
    end.entries = le16(e + 10);
    end.directory_size = le32(e + 12);
    end.directory_offset = le32(e + 16);
    if (at < kLocatorSize) return end;
    const std::uint64_t locator = at - kLocatorSize;
    const std::uint8_t* l = &data[locator];
    if (le32(l) != kLocator64Sig) return end;
    end.several_disks = le32(l + 4) != 0 || le32(l + 16) > 1;
    // The ZIP64 end record normally sits right before its locator; the offset stored in the
    // locator is tried first, and is wrong when bytes were prepended to the archive.
    std::optional<std::uint64_t> record;
    const std::uint64_t stated = le64(l + 8);
    if (fits(stated, kEnd64Size, locator) && le32(&data[stated]) == kEnd64Sig) {
        record = stated;
    } else if (locator >= kEnd64Size && le32(&data[locator - kEnd64Size]) == kEnd64Sig) {
        record = locator - kEnd64Size;
    }
    if (!record) return end;
    const std::uint8_t* r = &data[*record];
    end.position = *record;
    end.entries = le64(r + 32);
    end.directory_size = le64(r + 40);
    end.directory_offset = le64(r + 48);
    return end;
}

struct Scratch::State {
    Bytes chunk;
    std::unique_ptr<inflate_state> inflate;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> whole{
        nullptr, libdeflate_free_decompressor};

    inflate_state& inflater() {
        if (!inflate) inflate = std::make_unique<inflate_state>();
        return *inflate;
    }
    libdeflate_decompressor* whole_decoder() {
        if (!whole) whole.reset(libdeflate_alloc_decompressor());
        return whole.get();
    }
};

Scratch::Scratch() : state_(std::make_unique<State>()) {}
Scratch::~Scratch() = default;
Scratch::Scratch(Scratch&&) noexcept = default;
Scratch& Scratch::operator=(Scratch&&) noexcept = default;

Result<Reader> Reader::open(ByteView data) {
    const auto found = find_end_record(data);
    if (!found) return std::unexpected(fail("non è un archivio ZIP: record di chiusura assente"));
    const auto end = read_end_record(data, *found);
    if (end.several_disks) return std::unexpected(fail("archivio su più dischi non supportato"));
    // Bytes prepended to an archive (a self-extractor stub) shift every stored offset by the same
    // amount; the directory is known to end where the end record starts.
    if (end.directory_size > end.position) {
        return std::unexpected(fail("central directory oltre l'inizio del file"));
    }
    const std::uint64_t start = end.position - end.directory_size;
    const bool forward = end.directory_offset <= start;
    const std::uint64_t shift = forward ? start - end.directory_offset : end.directory_offset - start;

    Reader reader;
    reader.data_ = data;
    const ByteView dir = data.subspan(static_cast<std::size_t>(start),
                                      static_cast<std::size_t>(end.directory_size));
    // Each record takes at least 46 bytes, so the directory size bounds the reservation.
    reader.entries_.reserve(std::min<std::uint64_t>(end.entries, dir.size() / kCentralSize));
    std::size_t pos = 0;
    while (pos < dir.size()) {
        if (dir.size() - pos < kCentralSize) {
            return std::unexpected(fail("central directory troncata"));
        }
        const std::uint8_t* c = &dir[pos];
        if (le32(c) != kCentralSig) {
            return std::unexpected(fail("firma della central directory non valida"));
        }
        const std::size_t name_len = le16(c + 28);
        const std::size_t extra_len = le16(c + 30);
        const std::size_t comment_len = le16(c + 32);
        if (dir.size() - pos - kCentralSize < name_len + extra_len + comment_len) {
            return std::unexpected(fail("central directory troncata"));
        }
        EntryInfo info;
        info.version_made_by = le16(c + 4);
        info.version_needed = le16(c + 6);
        info.flags = le16(c + 8);
        info.method = le16(c + 10);
        info.dos_time = le16(c + 12);
        info.dos_date = le16(c + 14);
        info.crc32 = le32(c + 16);
        info.compressed_size = le32(c + 20);
        info.uncompressed_size = le32(c + 24);
        info.local_header_offset = le32(c + 42);
        info.external_attributes = le32(c + 38);
        const ByteView name = dir.subspan(pos + kCentralSize, name_len);
        info.name = decode_name(name, info.flags);
        if (auto applied = apply_extra(dir.subspan(pos + kCentralSize + name_len, extra_len), info);
            !applied) {
            return std::unexpected(applied.error());
        }
        // A header shifted before the start of the input stays unreachable: open_entry refuses it.
        std::uint64_t& offset = info.local_header_offset;
        if (forward) {
            offset = offset > UINT64_MAX - shift ? UINT64_MAX : offset + shift;
        } else {
            offset = offset < shift ? UINT64_MAX : offset - shift;
        }
        reader.entries_.push_back(std::move(info));
        reader.names_.push_back({static_cast<std::size_t>(start) + pos + kCentralSize,
                                 static_cast<std::uint16_t>(name_len), false});
        pos += kCentralSize + name_len + extra_len + comment_len;
    }
    reader.find_overlaps();
    return reader;
}

// Each entry claims the bytes from its local header to the end of its data. Where claims overlap
// (directory records that share data, as in a hostile archive that makes one large entry count many
// times) the entry that comes first in the directory keeps them and the others do not open. Only
// headers that open are counted: a record pointing into the middle of nowhere takes nothing away.
void Reader::find_overlaps() {
    struct Span {
        std::uint64_t start, end;
        std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::uint64_t at = entries_[i].local_header_offset;
        if (!fits(at, kLocalSize, data_.size())) continue;
        const std::uint8_t* h = &data_[static_cast<std::size_t>(at)];
        if (le32(h) != kLocalSig) continue;
        const std::uint64_t data_at = at + kLocalSize + le16(h + 26) + le16(h + 28);
        const std::uint64_t size = entries_[i].compressed_size;
        spans.push_back({at, size > UINT64_MAX - data_at ? UINT64_MAX : data_at + size, i});
    }
    if (spans.size() < 2) return;
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.index < b.index; });
    for (std::size_t first = 0; first < spans.size();) {
        std::size_t last = first + 1;
        std::uint64_t end = spans[first].end;
        std::size_t keeper = spans[first].index;
        for (; last < spans.size() && spans[last].start < end; ++last) {
            end = std::max(end, spans[last].end);
            keeper = std::min(keeper, spans[last].index);
        }
        if (last - first > 1) {
            for (std::size_t k = first; k < last; ++k)
                if (spans[k].index != keeper) names_[spans[k].index].overlaps = true;
        }
        first = last;
    }
}

std::optional<std::size_t> Reader::find(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) return i;
    }
    return std::nullopt;
}

Result<OpenedEntry> Reader::open_entry(std::size_t index) const {
    if (index >= entries_.size()) return std::unexpected(fail("voce inesistente"));
    const EntryInfo& info = entries_[index];
    const std::uint64_t at = info.local_header_offset;
    if (!fits(at, kLocalSize, data_.size())) {
        return std::unexpected(fail("intestazione locale fuori dal file"));
    }
    const std::uint8_t* h = &data_[static_cast<std::size_t>(at)];
    if (le32(h) != kLocalSig) return std::unexpected(fail("firma dell'intestazione locale non valida"));
    const std::uint16_t local_flags = le16(h + 6);
    const std::size_t name_len = le16(h + 26);
    const std::size_t extra_len = le16(h + 28);
    if (!fits(at + kLocalSize, name_len + extra_len, data_.size())) {
        return std::unexpected(fail("intestazione locale troncata"));
    }
    // The name in the directory and in the local header must agree, byte for byte.
    const RawName& raw = names_[index];
    if (raw.length != name_len || std::memcmp(h + kLocalSize, &data_[raw.offset], name_len) != 0) {
        return std::unexpected(fail("nome diverso tra central directory e intestazione locale"));
    }
    if (raw.overlaps) return std::unexpected(fail("dati sovrapposti a quelli di un'altra voce"));
    const std::uint64_t data_offset = at + kLocalSize + name_len + extra_len;
    const bool encrypted = (info.flags | local_flags) & (kFlagEncrypted | kFlagStrongEncryption);
    const bool patched = info.flags & kFlagPatched;
    if (!encrypted && !patched && !supported_method(info.method) && !undecoded_method(info.method))
        return std::unexpected(fail("metodo di compressione " + std::to_string(info.method) + " sconosciuto"));
    if (encrypted || patched || !supported_method(info.method)) {
        if (auto sound = check_unread(index, at, data_offset); !sound) return std::unexpected(sound.error());
        if (encrypted) return std::unexpected(Error{"voce cifrata", Limit::Password});
        if (patched) return std::unexpected(Error{"voce in formato patch non supportata", Limit::Method, kPatchData});
        return std::unexpected(Error{"metodo di compressione " + std::to_string(info.method) + " non supportato",
                                     Limit::Method, info.method});
    }
    return OpenedEntry{index, &info, data_offset};
}

// An entry whose content is not read here is still held to everything that can be seen without
// reading it.
Result<void> Reader::check_unread(std::size_t index, std::uint64_t at, std::uint64_t data_offset) const {
    const EntryInfo& info = entries_[index];
    const std::uint8_t* h = &data_[static_cast<std::size_t>(at)];
    const std::uint16_t local_flags = le16(h + 6);
    const Error differs = fail("intestazione locale diversa dalla central directory");
    if (le16(h + 8) != info.method || ((local_flags ^ info.flags) & (kFlagEncrypted | kFlagStrongEncryption)))
        return std::unexpected(differs);
    if (!(local_flags & kFlagDescriptor)) {
        const std::uint32_t compressed = le32(h + 18), uncompressed = le32(h + 22);
        if (le32(h + 14) != info.crc32 || (compressed != 0xFFFFFFFF && compressed != info.compressed_size) ||
            (uncompressed != 0xFFFFFFFF && uncompressed != info.uncompressed_size))
            return std::unexpected(differs);
    }
    if (!fits(data_offset, info.compressed_size, data_.size())) return std::unexpected(fail("dati della voce troncati"));
    if (info.flags & kFlagStrongEncryption) return {};
    if (info.method == kAes) {
        if (!(info.flags & kFlagEncrypted)) return std::unexpected(fail("voce AES senza il segno di cifratura"));
        const RawName& raw = names_[index];
        const std::uint8_t* c = &data_[raw.offset - kCentralSize];
        const auto local = find_extra(data_.subspan(static_cast<std::size_t>(at) + kLocalSize + raw.length, le16(h + 28)),
                                      kAesExtraId);
        const auto central = find_extra(data_.subspan(raw.offset + raw.length, le16(c + 30)), kAesExtraId);
        if (!local && !central) return std::unexpected(fail("campo extra AES mancante"));
        if (local && central && !std::ranges::equal(*local, *central))
            return std::unexpected(fail("campo extra AES diverso tra central directory e intestazione locale"));
        const ByteView aes = local ? *local : *central;
        if (aes.size() != 7 || le16(&aes[0]) < 1 || le16(&aes[0]) > 2 || aes[2] != 'A' || aes[3] != 'E' || aes[4] < 1 ||
            aes[4] > 3)
            return std::unexpected(fail("campo extra AES danneggiato"));
        const std::uint64_t salt = 4 + 4 * std::uint64_t{aes[4]};
        if (info.compressed_size < salt + kAesOverhead) return std::unexpected(fail("dati cifrati AES troncati"));
        return {};
    }
    if ((info.flags & kFlagEncrypted) && info.compressed_size < kZipCryptoHeader)
        return std::unexpected(fail("intestazione di cifratura troncata"));
    return {};
}

bool Unread::add(const Error& error) {
    switch (error.limit) {
        case Limit::None: return false;
        case Limit::Password: ++password_; return true;
        case Limit::Memory: ++memory_; return true;
        case Limit::Method: {
            ++method_;
            std::string name = undecoded_method(error.method).value_or("metodo " + std::to_string(error.method));
            if (methods_.size() <= kNamedMethods && std::ranges::find(methods_, name) == methods_.end())
                methods_.push_back(std::move(name));
            return true;
        }
    }
    return false;
}

std::string Unread::reason() const {
    std::vector<std::string> parts;
    if (password_ == 1) parts.emplace_back("1 voce cifrata, illeggibile senza password");
    if (password_ > 1) parts.push_back(fmt::format("{} voci cifrate, illeggibili senza password", password_));
    if (method_ > 0) {
        std::string names;
        const std::size_t named = std::min(methods_.size(), kNamedMethods);
        for (std::size_t i = 0; i < named; ++i)
            names += (i == 0 ? "" : i + 1 == named && methods_.size() <= kNamedMethods ? " e " : ", ") + methods_[i];
        if (methods_.size() > kNamedMethods) names += " e altri";
        parts.push_back(method_ == 1 ? fmt::format("1 voce compressa con {}, che qui non si decodifica", names)
                                     : fmt::format("{} voci compresse con {}, che qui non si decodificano", method_, names));
    }
    if (memory_ == 1) parts.emplace_back("1 voce che per essere letta chiede più memoria di quanta ne sia concessa");
    if (memory_ > 1)
        parts.push_back(
            fmt::format("{} voci che per essere lette chiedono più memoria di quanta ne sia concessa", memory_));
    std::string out = "contenuto non verificato: ";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "; ") + parts[i];
    return out;
}

// Decodes the entry into `out`, then checks its size and CRC-32.
Result<void> Reader::decode(const OpenedEntry& entry, Output& out, Scratch& scratch) const {
    if (entry.index >= entries_.size()) return std::unexpected(fail("voce inesistente"));
    const EntryInfo& info = entries_[entry.index];
    if (!fits(entry.data_offset, info.compressed_size, data_.size())) {
        return std::unexpected(fail("dati della voce troncati"));
    }
    const ByteView in = data_.subspan(static_cast<std::size_t>(entry.data_offset),
                                      static_cast<std::size_t>(info.compressed_size));
    BudgetScope budget(data_.size());
    if (!budget->work(in.size())) return std::unexpected(out_of_budget());
    Result<void> decoded;
    if (info.uncompressed_size == 0 && in.empty()) {
        // an empty entry, whatever its method
    } else {
        switch (info.method) {
            case kStored:
                if (in.size() != info.uncompressed_size) return std::unexpected(fail("dimensione non corrispondente"));
                decoded = out.pass(in);
                break;
            case kDeflate:
                decoded = inflate_entry(in, info.uncompressed_size, out, scratch.state_->inflater(),
                                        scratch.state_->whole_decoder());
                break;
            case kBzip2:
                out.costs(kBzip2Work);
                decoded = bunzip_entry(in, out);
                break;
            case kZstd: decoded = unzstd_entry(in, out); break;
            case kLzma:
                out.costs(kLzmaWork);
                decoded = unlzma_entry(in, info.uncompressed_size, out);
                break;
            case kXz:
                out.costs(kLzmaWork);
                decoded = unxz_entry(in, out);
                break;
            default:
                return std::unexpected(fail("metodo di compressione " + std::to_string(info.method) + " non supportato"));
        }
    }
    if (!decoded) return decoded;
    return out.finish(info.crc32);
}

Result<Bytes> Reader::read(const OpenedEntry& entry, std::uint64_t limit) const {
    if (entry.index >= entries_.size()) return std::unexpected(fail("voce inesistente"));
    const EntryInfo& info = entries_[entry.index];
    if (info.uncompressed_size > limit) {
        return std::unexpected(fail("voce troppo grande (" + std::to_string(info.uncompressed_size) + " byte)"));
    }
    BudgetScope budget(data_.size());
    Output out(info.uncompressed_size, info.compressed_size, *budget);
    Scratch scratch;
    if (auto decoded = decode(entry, out, scratch); !decoded) return std::unexpected(decoded.error());
    return out.take();
}

Result<void> Reader::verify(const OpenedEntry& entry) const {
    Scratch scratch;
    return verify(entry, scratch);
}

Result<void> Reader::verify(const OpenedEntry& entry, Scratch& scratch, const Consumer& consume) const {
    if (entry.index >= entries_.size()) return std::unexpected(fail("voce inesistente"));
    BudgetScope budget(data_.size());
    Output out(entries_[entry.index].uncompressed_size, scratch.state_->chunk, consume, *budget);
    return decode(entry, out, scratch);
}

}  // namespace orvane::core::zip
