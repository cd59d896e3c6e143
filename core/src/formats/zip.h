#pragma once

// ZIP archives in memory: a reader that works in place over the caller's bytes and a writer into
// a growable buffer. Every failure carries a short display text.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace orvane::core::zip {

using Bytes = core::Bytes;
using ByteView = std::span<const std::uint8_t>;

// Record signatures and fixed sizes of the format.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kEnd64Sig = 0x06064b50;
inline constexpr std::uint32_t kLocator64Sig = 0x07064b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kEnd64Size = 56;
inline constexpr std::size_t kLocatorSize = 20;

// Why an entry's content was not read when the entry itself is sound as far as it could be checked:
// a limit of this reader, never damage.
enum class Limit : std::uint8_t { None, Password, Method, Memory };

struct Error {
    std::string text;
    Limit limit = Limit::None;
    std::uint16_t method = 0;  // with Limit::Method
};

// The end record at `at` (at least 20 bytes of it inside `data`), with the values of the ZIP64 end
// record when a locator right before it leads to one. Finding the end record is the caller's.
struct EndRecord {
    std::uint64_t position = 0;  // of the ZIP64 end record when there is one, else of the end record
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    bool several_disks = false;  // the locator speaks of an archive split over disks
};
EndRecord read_end_record(ByteView data, std::uint64_t at);

template <class T>
using Result = std::expected<T, Error>;

enum Method : std::uint16_t {
    kStored = 0,
    kDeflate = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
    kPpmd = 98,
    kAes = 99,
};

// One central-directory record, ZIP64 extra fields already applied.
struct EntryInfo {
    std::string name;  // decoded: UTF-8 when flag bit 11 is set, otherwise CP437
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // in the input, bytes before the archive accounted for
    std::uint32_t external_attributes = 0;
};

// An entry whose local header was checked; its data lies at [data_offset, data_offset + compressed_size).
struct OpenedEntry {
    std::size_t index = 0;
    const EntryInfo* info = nullptr;
    std::uint64_t data_offset = 0;
};

// Working memory for checking entries, kept by a caller that checks many of them so that no entry
// costs an allocation of its own.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(Scratch&&) noexcept;
    Scratch& operator=(Scratch&&) noexcept;

private:
    friend class Reader;
    struct State;
    std::unique_ptr<State> state_;
};

class Output;

// Entries left unread for a limit of ours, said as the reason their archive is not verified.
class Unread {
public:
    // Counts the entry when `error` is a limit; false when it is damage.
    bool add(const Error& error);
    std::size_t count() const { return password_ + method_ + memory_; }
    explicit operator bool() const { return count() != 0; }
    // Lower case, no full stop, as the budget's reasons are.
    std::string reason() const;

private:
    std::size_t password_ = 0, method_ = 0, memory_ = 0;
    std::vector<std::string> methods_;  // named, in the order first met
};

// Receives a checked entry's content piece by piece, in order.
using Consumer = std::function<void(ByteView)>;

class Reader {
public:
    // The bytes must outlive the reader.
    static Result<Reader> open(ByteView data);

    std::size_t count() const { return entries_.size(); }
    const EntryInfo& entry(std::size_t index) const { return entries_[index]; }
    std::optional<std::size_t> find(std::string_view name) const;

    // Checks the local header (signature; header, name and extra inside the input) and refuses an
    // entry whose data overlaps that of an earlier entry of the directory (the earliest one keeps
    // it). An encrypted entry, or one in a method not decoded here, is refused with its Limit once
    // what can be checked without reading it checks: the local header against the directory, the
    // data inside the input, the encryption header's room. Reads no data.
    Result<OpenedEntry> open_entry(std::size_t index) const;

    // Decompresses the whole entry and verifies its CRC-32 and size. Never produces more than the
    // declared uncompressed size, nor more than `limit` bytes (beyond it the read fails). Counts
    // its output against the current budget (budget.h) and fails once that is spent.
    Result<Bytes> read(const OpenedEntry& entry,
                       std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) const;

    // The same checks as `read`, streaming the content through `scratch` and handing each piece to
    // `consume` (when given); nothing is held, so no size bound applies beyond the budget's.
    Result<void> verify(const OpenedEntry& entry) const;
    Result<void> verify(const OpenedEntry& entry, Scratch& scratch, const Consumer& consume = {}) const;

private:
    struct RawName {
        std::size_t offset;  // of the name bytes in the central directory record
        std::uint16_t length;
        bool overlaps;  // its data lies over an earlier entry's
    };
    void find_overlaps();
    Result<void> check_unread(std::size_t index, std::uint64_t at, std::uint64_t data_offset) const;
    Result<void> decode(const OpenedEntry& entry, Output& out, Scratch& scratch) const;

    ByteView data_;
    std::vector<EntryInfo> entries_;
    std::vector<RawName> names_;
};

struct DosDateTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// UTC seconds since 1970 to MS-DOS fields: seconds halved and rounded down; a year outside
// 1980..2107 gives 1980-01-01 00:00:00.
DosDateTime dos_from_unix(std::int64_t seconds_utc);

// Seconds since 1970, UTC. Injectable so tests can fix the time stamped on written entries.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

struct EntryOptions {
    std::uint16_t method = kDeflate;  // kStored or kDeflate (level 6)
    DosDateTime time;
};

class Writer {
public:
    explicit Writer(bool allow_zip64 = true) : allow_zip64_(allow_zip64) {}

    Result<void> start_entry(std::string_view name, const EntryOptions& options);
    // Appends to the current entry; may be called more than once.
    Result<void> write(ByteView data);
    // The same, taking over the buffer instead of copying it when the entry is still empty.
    Result<void> write(Bytes&& data);
    // Compresses the current entry and lets its data go now rather than when the next one starts.
    Result<void> end_entry();
    // Room for an archive of about `bytes`, taken once: growing a large archive step by step would
    // hold two copies of it at each step.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    // What the archive holds so far, the entry being written excepted.
    std::size_t size() const { return out_.size(); }
    // Central directory and end record; hands back the archive.
    Result<Bytes> finish();

private:
    Result<void> close_entry();

    bool allow_zip64_;
    Bytes out_;
    struct Record {
        std::string name;
        std::uint16_t method, flags, time, date;
        std::uint32_t crc32;
        std::uint64_t compressed_size, uncompressed_size, offset;
    };
    std::vector<Record> records_;
    bool open_ = false;
    bool finished_ = false;  // also set after a failure that left the archive unusable
    Bytes current_;  // uncompressed data of the open entry
};

}  // namespace orvane::core::zip
