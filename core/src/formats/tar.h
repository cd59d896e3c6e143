#pragma once

// TAR archives (POSIX ustar, PAX and the GNU extensions) in memory: a reader that walks the
// entries in place over the caller's bytes, and a builder into a growable buffer.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace orvane::core::tar {

using Bytes = core::Bytes;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kBlock = 512;
// Extension records larger or more numerous than any writer makes are damage, not data to hold:
// a few bytes of header could otherwise ask for gigabytes of records.
inline constexpr std::uint64_t kMaxLongName = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMaxPaxSize = std::uint64_t{1} << 20;
inline constexpr std::size_t kMaxPaxRecords = 4096;
using Header = std::array<std::uint8_t, kBlock>;

struct Error {
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

struct PaxRecord {
    std::string key;
    std::string value;
};

struct SparseChunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One entry. The reader fills every field; the builder writes the entry back from them.
struct Entry {
    Header header{};
    std::string path;       // as stored, byte for byte (not necessarily UTF-8)
    std::string link_path;  // link target, resolved the same way
    std::vector<PaxRecord> pax;       // the extended records that described this entry, in order
    std::optional<Header> pax_header;  // the header that carried them
    std::vector<SparseChunk> sparse;   // old GNU sparse map (type 'S'), extension blocks included
    ByteView sparse_extension;         // those extension blocks, raw
    ByteView data;                     // the data the input holds: less than declared when cut short
    std::uint64_t declared_size = 0;

    char type() const { return static_cast<char>(header[156]); }
};

// Header-only types (links, devices, directories, FIFOs) have no data, whatever their size says.
bool carries_data(char type);

// Field readers; a field that is not a number gives nothing.
std::optional<std::uint64_t> parse_number(std::span<const std::uint8_t> field);
std::string field_text(std::span<const std::uint8_t> field);  // up to the first NUL
// Octal with a closing NUL where it fits, base-256 otherwise.
void write_number(std::span<std::uint8_t> field, std::uint64_t value);

class Reader {
public:
    // The bytes must outlive the reader and its entries.
    explicit Reader(ByteView data) : data_(data) {}

    // The next entry; nothing at the end of the archive (an all-zero block, or the input ending
    // at a header boundary). An entry cut short by the end of the input gives the bytes that
    // remain, and the following call fails. After a failure every call fails.
    Result<std::optional<Entry>> next();

private:
    ByteView data_;
    std::uint64_t next_header_ = 0;  // may lie past the end when the last entry was cut short
    bool ended_ = false;
    std::optional<Error> failed_;
};

class Builder {
public:
    Builder() = default;
    // Room for an archive of about `expected` bytes, taken once: a rebuilt archive is about the
    // size of what it was read from, and growing a large buffer step by step costs more than
    // building it.
    explicit Builder(std::size_t expected) { out_.reserve(expected); }

    // Writes the entry's extension records where needed (PAX, GNU long link, GNU long name),
    // then its header with the path stored in the name fields, the size set to the data's
    // length and the checksum recomputed, then the data padded to the block size. Refuses an
    // absolute path, a ".." component and a NUL byte in the path.
    Result<void> append(const Entry& entry);

    // The two zero blocks that end an archive; hands back the archive.
    Bytes finish();

private:
    void put_record(char type, std::string_view text);
    void put_block(const Header& header, ByteView data);

    Bytes out_;
};

}  // namespace orvane::core::tar
