// ZIP writer into memory. Each entry is held until the next one starts, so its sizes and CRC go
// straight into the local header and no data descriptor is needed.

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "formats/zip.h"

namespace orvane::core::zip {

namespace {

// Ceilings of the 16- and 32-bit header fields; a value equal to or above these is written as the
// ceiling and moved into a ZIP64 extra field or record.
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr int kDeflateLevel = 6;
// Made by Unix, so that the external attributes carry permissions.
constexpr std::uint16_t kHostUnix = 3 << 8;

Error fail(std::string text) { return Error{std::move(text)}; }

// Little-endian writers; put16 keeps only the low two bytes of v, so callers mask or bound the
// value first.
void put16(Bytes& out, std::uint64_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(Bytes& out, std::uint64_t v) {
    put32(out, v & kMax32);
    put32(out, v >> 32);
}
void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

Error no_zip64(std::string_view what) {
    return fail(std::string(what) + ": serve ZIP64, non consentito per questo archivio");
}

}  // namespace

// Values before 1980 or after 2107 fall outside the 7-bit year field and get the fallback time 0
// on 1980-01-01; for example, -1 gives days -1 with rem 86399, so 1969-12-31, which is rejected.
DosDateTime dos_from_unix(std::int64_t seconds_utc) {
    constexpr std::int64_t kDay = 86400;
    std::int64_t days = seconds_utc / kDay;
    std::int64_t rem = seconds_utc % kDay;
    // Division truncates toward zero, so negative times need this shift to keep rem in 0..86399
    // and move the day back by one.
    if (rem < 0) {
        rem += kDay;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the
    // following year (the +1 below).
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1980 || year > 2107) return DosDateTime{0, (1 << 5) | 1};
    const std::int64_t hour = rem / 3600;
    const std::int64_t minute = rem / 60 % 60;
    const std::int64_t second = rem % 60;
    // DOS stores seconds in two-second units, so 13:45:31 packs as (13<<11)|(45<<5)|15 and the odd
    // second is lost.
    return DosDateTime{
        static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2)),
        static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
    };
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<void> Writer::start_entry(std::string_view name, const EntryOptions& options) {
    if (finished_) return std::unexpected(fail("archivio già chiuso"));
    // Only stored and Deflate can be produced by close_entry.
    if (options.method != kStored && options.method != kDeflate) {
        return std::unexpected(fail("metodo di compressione " + std::to_string(options.method) + " non supportato in scrittura"));
    }
    // The name length goes into a 16-bit header field.
    if (name.size() > kMax16) return std::unexpected(fail("nome della voce troppo lungo"));
    // Starting a new entry flushes the previous one; if that fails the archive is marked finished,
    // because the failed record is already in records_ and out_ may hold a partial header.
    if (open_) {
        if (auto closed = close_entry(); !closed) {
            finished_ = true;
            return closed;
        }
    }
    // Checked after the flush so the count covers every entry, including the one just closed.
    if (!allow_zip64_ && records_.size() >= kMax16) return std::unexpected(no_zip64("più di 65535 voci"));
    Record r{};
    r.name = std::string(name);
    r.method = options.method;
    // The UTF-8 flag is set only when the name has a byte at or above 0x80; a pure ASCII name
    // reads the same either way.
    r.flags = is_ascii(name) ? 0 : kFlagUtf8;
    r.time = options.time.time;
    r.date = options.time.date;
    records_.push_back(std::move(r));
    current_.clear();
    open_ = true;
    return {};
}

Result<void> Writer::write(ByteView data) {
    if (finished_) return std::unexpected(fail("archivio già chiuso"));
    if (!open_) return std::unexpected(fail("nessuna voce aperta"));
    // The size limit is written as a subtraction so the sum cannot overflow; it rejects once the
    // buffered total would reach 0xFFFFFFFF. With ZIP64 allowed, short-circuiting skips the test
    // entirely.
    if (!allow_zip64_ && data.size() >= kMax32 - current_.size()) {
        return std::unexpected(no_zip64("voce di 4 GiB o più"));
    }
    current_.insert(current_.end(), data.begin(), data.end());
    return {};
}

Result<void> Writer::write(Bytes&& data) {
    // The buffer is moved in only when an entry is open and still empty; every other case goes
    // through the copying overload, which also reports the errors.
    if (!open_ || finished_ || !current_.empty()) return write(ByteView(data));
    if (!allow_zip64_ && data.size() >= kMax32) return std::unexpected(no_zip64("voce di 4 GiB o più"));
    current_ = std::move(data);
    return {};
}

Result<void> Writer::close_entry() {
    // Cleared first, so that even a failed close leaves no entry open.
    open_ = false;
    Record& r = records_.back();
    // The local header starts at the current end of out_, and the central directory points back to
    // this offset.
    r.offset = out_.size();
    r.uncompressed_size = current_.size();
    r.crc32 = libdeflate_crc32(0, current_.data(), current_.size());
    const bool big = r.uncompressed_size >= kMax32;
    if (!allow_zip64_ && r.offset >= kMax32) return std::unexpected(no_zip64("archivio di 4 GiB o più"));

    // Local header; a ZIP64 entry carries both sizes in its extra field, as the format requires.
    const bool zip64 = big || r.offset >= kMax32;
    put32(out_, kLocalSig);
    put16(out_, zip64 ? 45 : 20);
    put16(out_, r.flags);
    put16(out_, r.method);
    put16(out_, r.time);
    put16(out_, r.date);
    put32(out_, r.crc32);
    // The compressed size is known only after compression, so both size fields are zeroed here and
    // patched once the data is in place.
    const std::size_t sizes_at = out_.size();
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, r.name.size());
    // The extra field is added only when the uncompressed size needs ZIP64, and it holds both
    // 64-bit sizes, 20 bytes in all.
    put16(out_, big ? 20 : 0);
    put_bytes(out_, r.name);
    // Remembered so the patch step can skip the 4-byte tag and length and write the sizes at
    // extra_at+4 and extra_at+12.
    const std::size_t extra_at = out_.size();
    if (big) {
        put16(out_, 0x0001);
        put16(out_, 16);
        put64(out_, 0);
        put64(out_, 0);
    }

    const std::size_t data_at = out_.size();
    if (r.method == kStored) {
        out_.insert(out_.end(), current_.begin(), current_.end());
    } else {
        // A compressor is allocated per entry and freed by the unique_ptr on every return path.
        std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
            libdeflate_alloc_compressor(kDeflateLevel), libdeflate_free_compressor);
        if (!c) return std::unexpected(fail("memoria insufficiente"));
        const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), current_.size());
        // out_ is grown to the worst-case bound, then trimmed to the real length n; n of 0 means
        // the output did not fit.
        out_.resize(data_at + bound);
        const std::size_t n = libdeflate_deflate_compress(c.get(), current_.data(), current_.size(),
                                                          out_.data() + data_at, bound);
        if (n == 0) return std::unexpected(fail("compressione Deflate non riuscita"));
        out_.resize(data_at + n);
    }
    r.compressed_size = out_.size() - data_at;
    // Swapping with an empty vector releases the entry's buffer instead of only clearing it.
    Bytes().swap(current_);
    if (!allow_zip64_ && r.compressed_size >= kMax32) {
        return std::unexpected(no_zip64("voce di 4 GiB o più"));
    }

    auto patch32 = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto patch64 = [&](std::size_t at, std::uint64_t v) {
        patch32(at, v & kMax32);
        patch32(at + 4, v >> 32);
    };
    // For a big entry, both 32-bit fields hold 0xFFFFFFFF so readers take the sizes from the extra
    // field.
    patch32(sizes_at, big ? kMax32 : r.compressed_size);
    patch32(sizes_at + 4, big ? kMax32 : r.uncompressed_size);
    if (big) {
        patch64(extra_at + 4, r.uncompressed_size);
        patch64(extra_at + 12, r.compressed_size);
    }
    return {};
}

Result<void> Writer::end_entry() {
    if (finished_) return std::unexpected(fail("archivio già chiuso"));
    // Calling this with no open entry is a no-op.
    if (!open_) return {};
    if (auto closed = close_entry(); !closed) {
        finished_ = true;
        return closed;
    }
    return {};
}

Result<Bytes> Writer::finish() {
    if (finished_) return std::unexpected(fail("archivio già chiuso"));
    if (open_) {
        if (auto closed = close_entry(); !closed) {
            finished_ = true;
            return std::unexpected(closed.error());
        }
    }
    // The central directory follows the last entry's data.
    const std::uint64_t directory_offset = out_.size();
    for (const Record& r : records_) {
        const bool big_u = r.uncompressed_size >= kMax32;
        const bool big_c = r.compressed_size >= kMax32;
        const bool big_o = r.offset >= kMax32;
        // Only overflowing values go into the extra field, in the order uncompressed, compressed,
        // offset. For example, an entry whose only overflow is its offset gets 8 bytes of data and
        // a field length of 12.
        const std::size_t extra = (big_u + big_c + big_o) * 8;
        const bool zip64 = extra != 0;
        const bool directory = !r.name.empty() && r.name.back() == '/';
        const std::uint16_t needed = zip64 ? 45 : 20;
        put32(out_, kCentralSig);
        // The high byte marks the host as Unix and the low byte the version needed.
        put16(out_, kHostUnix | needed);
        put16(out_, needed);
        put16(out_, r.flags);
        put16(out_, r.method);
        put16(out_, r.time);
        put16(out_, r.date);
        put32(out_, r.crc32);
        put32(out_, big_c ? kMax32 : r.compressed_size);
        put32(out_, big_u ? kMax32 : r.uncompressed_size);
        put16(out_, r.name.size());
        put16(out_, zip64 ? extra + 4 : 0);
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        // rw-r--r-- for files, rwxr-xr-x and the MS-DOS directory bit for folders
        put32(out_, directory ? (std::uint64_t{040755} << 16) | 0x10 : std::uint64_t{0100644} << 16);
        put32(out_, big_o ? kMax32 : r.offset);
        put_bytes(out_, r.name);
        if (zip64) {
            put16(out_, 0x0001);
            put16(out_, extra);
            if (big_u) put64(out_, r.uncompressed_size);
            if (big_c) put64(out_, r.compressed_size);
            if (big_o) put64(out_, r.offset);
        }
    }
    const std::uint64_t directory_size = out_.size() - directory_offset;
    const std::uint64_t count = records_.size();
    // Any count, size or offset that overflows its field in the plain end record calls for the
    // ZIP64 end record and locator.
    const bool zip64 = count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
    if (zip64 && !allow_zip64_) {
        // Exactly 65535 entries still fit the plain end record.
        if (count > kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
            finished_ = true;
            return std::unexpected(no_zip64("archivio troppo grande"));
        }
    }
    if (zip64 && allow_zip64_) {
        const std::uint64_t record_at = out_.size();
        put32(out_, kEnd64Sig);
        // The record size excludes its own signature and this size field, leaving the 44 bytes
        // written below.
        put64(out_, 44);
        put16(out_, kHostUnix | 45);
        put16(out_, 45);
        put32(out_, 0);
        put32(out_, 0);
        put64(out_, count);
        put64(out_, count);
        put64(out_, directory_size);
        put64(out_, directory_offset);
        // The locator gives the ZIP64 record's offset, with disk number 0 and a total of 1 disk.
        put32(out_, kLocator64Sig);
        put32(out_, 0);
        put64(out_, record_at);
        put32(out_, 1);
    }
    put32(out_, kEndSig);
    put16(out_, 0);
    put16(out_, 0);
    // Saturated values tell readers to use the ZIP64 record written just above.
    put16(out_, std::min(count, kMax16));
    put16(out_, std::min(count, kMax16));
    put32(out_, std::min(directory_size, kMax32));
    put32(out_, std::min(directory_offset, kMax32));
    put16(out_, 0);
    finished_ = true;
    // out_ is moved out, so the writer cannot be reused; the finished_ flag rejects any later
    // call.
    records_.clear();
    return std::move(out_);
}

}  // namespace orvane::core::zip
