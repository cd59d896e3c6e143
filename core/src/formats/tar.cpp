/*
 * Reads and writes tar archives held in memory. Reader::next walks headers from next_header_,
 * holding GNU long-name, long-link and PAX records as pending state until a real entry header
 * arrives. It then resolves that entry's path, link and size, with PAX over GNU records over
 * header fields, and returns views into the caller's bytes. Builder::append works the other way:
 * it emits rewritten PAX records, then GNU long-link and long-name records through put_record,
 * then the header with size, name fields and checksum recomputed, then the sparse extension blocks
 * and the padded data. finish appends the end marker and moves the buffer out, so it comes last.
 */
#include "formats/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace orvane::core::tar {

namespace {

// Byte offsets and widths of the header fields inside one 512-byte block.
constexpr std::size_t kNameOff = 0, kNameLen = 100;
constexpr std::size_t kSizeOff = 124, kSizeLen = 12;
constexpr std::size_t kSumOff = 148, kSumLen = 8;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kLinkOff = 157, kLinkLen = 100;
constexpr std::size_t kMagicOff = 257;
constexpr std::size_t kPrefixOff = 345, kPrefixLen = 155;
// Old GNU sparse header: four map slots, a continuation flag, then extension blocks of 21 slots.
constexpr std::size_t kSparseOff = 386, kSparseSlots = 4, kSparseExtendedOff = 482;
// An extension block holds 21 slots of 24 bytes (an offset and a length, 12 bytes each), so its
// continuation flag sits at 21 × 24 = 504.
constexpr std::size_t kExtSlots = 21, kExtExtendedOff = 504, kSlotLen = 24, kNumLen = 12;
constexpr std::string_view kLongLinkName = "././@LongLink";

std::span<const std::uint8_t> field(ByteView block, std::size_t off, std::size_t len) {
    return block.subspan(off, len);
}

bool all_zero(ByteView block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// Writers may sum the header as signed bytes; both sums are accepted.
bool checksum_ok(ByteView block) {
    // The stored sum is compared with a sum taken as if the checksum field held eight spaces,
    // which is also how set_checksum writes it.
    const auto stored = parse_number(field(block, kSumOff, kSumLen));
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint8_t b = (i >= kSumOff && i < kSumOff + kSumLen) ? ' ' : block[i];
        unsigned_sum += b;
        signed_sum += static_cast<std::int8_t>(b);
    }
    // A header whose sum matches neither the unsigned nor the signed reading is refused.
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// GNU headers carry "ustar  " (a space where POSIX has a NUL), so only POSIX ustar headers pass
// this test.
bool is_posix_ustar(const Header& h) { return std::memcmp(h.data() + kMagicOff, "ustar\0", 6) == 0; }

// Rounds up to a whole block: 1000 becomes 1000 + 24 = 1024, and 1024 stays 1024.
std::uint64_t padded(std::uint64_t size) { return size + (kBlock - size % kBlock) % kBlock; }

// "%d %s=%s\n" records; anything else is damage, and so are more records than the bound.
bool parse_pax(ByteView body, std::vector<PaxRecord>& out) {
    // Each record's leading length counts the whole record, itself included: "12 a=bcdefg\n" is 2
    // digits, a space, 8 bytes and a newline, 12 in all.
    std::size_t i = 0;
    while (i < body.size()) {
        if (out.size() == kMaxPaxRecords) return false;
        std::size_t j = i;
        std::uint64_t len = 0;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') {
            len = len * 10 + (body[j] - '0');
            // Stopping once the number passes the body size keeps a long run of digits from
            // overflowing len.
            if (len > body.size()) return false;
            ++j;
        }
        // At least one digit, followed by a space.
        if (j == i || j >= body.size() || body[j] != ' ') return false;
        // The record must reach past its digits and space to a newline (j - i + 2 at least) and
        // must end inside the body.
        if (len < j - i + 2 || len > body.size() - i) return false;
        const std::size_t end = i + static_cast<std::size_t>(len);
        if (body[end - 1] != '\n') return false;
        const ByteView kv = body.subspan(j + 1, end - 1 - (j + 1));
        const auto eq = std::find(kv.begin(), kv.end(), std::uint8_t{'='});
        // The key must hold '=' and no NUL; the value is taken from after the first '=' and may
        // hold any bytes.
        if (eq == kv.end() || std::find(kv.begin(), eq, std::uint8_t{0}) != eq) return false;
        out.push_back({std::string(kv.begin(), eq), std::string(eq + 1, kv.end())});
        i = end;
    }
    return true;
}

// The last record of a key wins; an empty value withdraws it.
std::optional<std::string> pax_value(const std::vector<PaxRecord>& records, std::string_view key) {
    std::optional<std::string> value;
    for (const auto& r : records)
        if (r.key == key) value = r.value.empty() ? std::nullopt : std::optional<std::string>(r.value);
    return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // The overflow test runs before each step, so a value close to the type's maximum is
        // refused rather than wrapping.
        if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// A PAX value may hold NUL bytes; the path and link stop at the first one.
std::string up_to_nul(std::string s) {
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

// Reads map slots until an empty one; false on a field that is not a number.
bool read_sparse_slots(ByteView block, std::size_t slots, std::vector<SparseChunk>& out, bool& done) {
    // `done` persists across calls, so extension blocks that follow an empty slot are still walked
    // for their flags but add no chunks.
    for (std::size_t s = 0; s < slots && !done; ++s) {
        const ByteView slot = block.subspan(s * kSlotLen, kSlotLen);
        // A slot whose length field starts with a zero byte is read as empty and ends the map.
        if (slot[kNumLen] == 0) {
            done = true;
            break;
        }
        const auto offset = parse_number(slot.subspan(0, kNumLen));
        const auto length = parse_number(slot.subspan(kNumLen, kNumLen));
        if (!offset || !length) return false;
        out.push_back({*offset, *length});
    }
    return true;
}

// Six octal digits, a NUL and a space. The largest sum, 512 × 255 = 130560, stays below 8^6 =
// 262144, so six digits always suffice.
void set_checksum(Header& h) {
    std::memset(h.data() + kSumOff, ' ', kSumLen);
    std::uint32_t sum = 0;
    for (std::uint8_t b : h) sum += b;
    for (std::size_t i = 6; i-- > 0;) {
        h[kSumOff + i] = static_cast<std::uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    h[kSumOff + 6] = 0;
    h[kSumOff + 7] = ' ';
}

// No bounds check here: each caller passes text that fits the field, through cut or a length test.
void put_text(Header& h, std::size_t off, std::string_view text) {
    std::memcpy(h.data() + off, text.data(), text.size());
}

// At most `max` bytes, not ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    // Backs up over at most three UTF-8 continuation bytes. For "aé" with max 2, s[2] is a
    // continuation byte, so n becomes 1 and the result is "a".
    for (int back = 0; back < 3 && n > 0 && (static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80; ++back) --n;
    if ((static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80) n = max;  // not UTF-8 there: plain cut
    return s.substr(0, n);
}

bool storable(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    if (!path.empty() && path.front() == '/') return false;
    std::size_t start = 0;
    // Running `start` up to the size itself checks the last component as well, so "a/.." is
    // refused; an empty path passes.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Where a path splits into a ustar prefix and name, if it does.
std::optional<std::size_t> ustar_split(std::string_view path) {
    // The longest path that splits is 155 + 1 + 100 = 256 bytes.
    if (path.size() > kPrefixLen + 1 + kNameLen) return std::nullopt;
    // The smallest split index that leaves a name of at most 100 bytes is size − 101. For a
    // 150-byte path that is 49. For shorter paths the index starts at 1, so the prefix is never
    // empty.
    const std::size_t first = path.size() > kNameLen + 1 ? path.size() - kNameLen - 1 : 1;
    // i ≤ 155 keeps the prefix within its field, and i + 1 < size keeps the name non-empty.
    for (std::size_t i = first; i <= kPrefixLen && i + 1 < path.size(); ++i)
        if (path[i] == '/') return i;
    return std::nullopt;
}

// The entry's records with the values that the rebuilt entry changes put in. Of those keys only
// the last record counts, so the ones before it are left out: each written back holding the full
// path, a thousand withdrawn records would make a path of a megabyte into a gigabyte. Other keys
// may repeat with meaning (the sparse map of format 0.0) and stay as they are.
Bytes encode_pax(const Entry& e) {
    // The size record is always rewritten to the data actually held, which may be less than
    // declared.
    const std::string size = std::to_string(e.data.size());
    const auto rewritten = [](std::string_view key) {
        return key == "path" || key == "GNU.sparse.name" || key == "linkpath" || key == "size";
    };
    // The keys are views into e.pax, which outlives this map.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < e.pax.size(); ++i)
        if (rewritten(e.pax[i].key)) last[e.pax[i].key] = i;
    Bytes out;
    for (std::size_t i = 0; i < e.pax.size(); ++i) {
        const PaxRecord& r = e.pax[i];
        if (rewritten(r.key) && last[r.key] != i) continue;
        const std::string_view value = (r.key == "path" || r.key == "GNU.sparse.name") ? std::string_view(e.path)
                                       : r.key == "linkpath"                            ? std::string_view(e.link_path)
                                       : r.key == "size"                                ? std::string_view(size)
                                                                                        : std::string_view(r.value);
        // Solves for a length that includes its own digits. Key "path" with a 20-byte value gives
        // body 27: 28 is tried first, 2 + 27 = 29 follows, and 29 holds. For body 98 the steps are
        // 99, 100, 101.
        const std::size_t body = 1 + r.key.size() + 1 + value.size() + 1;  // " key=value\n"
        std::size_t len = body + 1;
        while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
        const std::string digits = std::to_string(len);
        out.insert(out.end(), digits.begin(), digits.end());
        out.push_back(' ');
        out.insert(out.end(), r.key.begin(), r.key.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
        out.push_back('\n');
    }
    return out;
}

// The extension blocks of an old GNU sparse map.
Bytes encode_sparse_map(Header& h, const std::vector<SparseChunk>& map) {
    auto put_slot = [](std::uint8_t* slot, const SparseChunk& c) {
        write_number({slot, kNumLen}, c.offset);
        write_number({slot + kNumLen, kNumLen}, c.length);
    };
    // Four slots of 24 bytes end at 386 + 96 = 482, so the extra byte clears the continuation flag
    // as well.
    std::memset(h.data() + kSparseOff, 0, kSparseSlots * kSlotLen + 1);
    std::size_t i = 0;
    for (; i < map.size() && i < kSparseSlots; ++i) put_slot(h.data() + kSparseOff + i * kSlotLen, map[i]);
    Bytes ext;
    // The header flag is set only when chunks remain after the four header slots. Each extension
    // block then sets its own flag while more follow.
    if (i < map.size()) h[kSparseExtendedOff] = 1;
    while (i < map.size()) {
        Header block{};
        for (std::size_t s = 0; s < kExtSlots && i < map.size(); ++s, ++i) put_slot(block.data() + s * kSlotLen, map[i]);
        if (i < map.size()) block[kExtExtendedOff] = 1;
        ext.insert(ext.end(), block.begin(), block.end());
    }
    return ext;
}

}  // namespace

// Types '1' to '6' carry no data, per the header's note; '0', '7', 'S' and unknown types keep
// their size.
bool carries_data(char type) { return !(type >= '1' && type <= '6'); }

std::optional<std::uint64_t> parse_number(std::span<const std::uint8_t> f) {
    // An empty field reads as zero, and so does a field of only spaces or NULs.
    if (f.empty()) return 0;
    // High bit set: base-256, with the first byte's low seven bits as the top of a big-endian
    // number. 0xFF marks a negative value and is refused.
    if (f[0] & 0x80) {
        if (f[0] == 0xFF) return std::nullopt;  // negative
        std::uint64_t v = f[0] & 0x7F;
        for (std::size_t i = 1; i < f.size(); ++i) {
            // The check runs before each shift, so any value that would lose bits is refused.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
            v = (v << 8) | f[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '7') {
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        v = v * 8 + (f[i] - '0');
        ++i;
    }
    // Octal digits must end at a space, a NUL or the field's end; any other byte makes the field
    // not a number.
    if (i < f.size() && f[i] != ' ' && f[i] != 0) return std::nullopt;
    return v;
}

void write_number(std::span<std::uint8_t> f, std::uint64_t value) {
    const std::size_t len = f.size();
    std::fill(f.begin(), f.end(), 0);
    // One byte is kept for the closing NUL. A 12-byte field holds 11 digits, so values below 8^11
    // (8 GiB) are written in octal.
    const unsigned digits = static_cast<unsigned>(len - 1);
    // The `digits * 3 >= 64` test keeps the shift in range on fields of 23 bytes or more, where
    // every value fits in octal.
    if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
        for (std::size_t i = digits; i-- > 0;) {
            f[i] = static_cast<std::uint8_t>('0' + (value & 7));
            value >>= 3;
        }
        return;
    }
    // Base-256: the high bit of the first byte marks it, the value follows big-endian.
    for (std::size_t i = len; i-- > 1;) {
        f[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    f[0] = 0x80;
}

std::string field_text(std::span<const std::uint8_t> f) {
    const auto nul = std::find(f.begin(), f.end(), std::uint8_t{0});
    return std::string(f.begin(), nul);
}

Result<std::optional<Entry>> Reader::next() {
    // A failure is kept in failed_ and returned again on every later call.
    if (failed_) return std::unexpected(*failed_);
    if (ended_) return std::nullopt;
    auto fail = [this](std::string text) {
        failed_ = Error{std::move(text)};
        return std::unexpected(*failed_);
    };

    std::optional<std::string> long_name, long_link;
    std::vector<PaxRecord> pax;
    std::optional<Header> pax_header;
    bool pending = false;  // extension records waiting for their entry
    std::uint64_t pos = next_header_;
    for (;;) {
        // next_header_ is set to the maximum after a cut-short entry, so this is the failure that
        // follows it.
        if (pos > data_.size()) return fail("archive cut inside an entry");
        // A single all-zero block ends the archive, as does input that ends exactly at a header
        // boundary.
        if (pos == data_.size() || (data_.size() - pos >= kBlock && all_zero(data_.subspan(pos, kBlock)))) {
            if (pending) return fail("extension record without its entry");
            ended_ = true;
            return std::nullopt;
        }
        if (data_.size() - pos < kBlock) return fail("incomplete header");
        const ByteView block = data_.subspan(pos, kBlock);
        if (!checksum_ok(block)) return fail("header checksum mismatch");
        Header h;
        std::copy(block.begin(), block.end(), h.begin());
        const auto size = parse_number(field(block, kSizeOff, kSizeLen));
        if (!size) return fail("invalid size field");
        const char type = static_cast<char>(block[kTypeOff]);
        pos += kBlock;

        // Long-name ('L'), long-link ('K') and PAX ('x', 'X') records describe the next real
        // header. They are gathered here, and the loop goes on.
        if (type == 'L' || type == 'K' || type == 'x' || type == 'X') {
            // The remaining length is tested before the per-type limit, so the subspan below stays
            // in range.
            if (*size > data_.size() - pos) return fail("extension record cut short");
            if (*size > (type == 'x' || type == 'X' ? kMaxPaxSize : kMaxLongName))
                return fail("extension record too large");
            const ByteView body = data_.subspan(pos, *size);
            pos += padded(*size);
            pending = true;
            if (type == 'L') {
                long_name = field_text(body);
            } else if (type == 'K') {
                long_link = field_text(body);
            } else {
                // A later extended header replaces an earlier one whole.
                pax.clear();
                if (!parse_pax(body, pax)) return fail("malformed extended header");
                // The carrying header is kept so that the builder can write the PAX block back
                // under it.
                pax_header = h;
            }
            continue;
        }

        Entry e;
        e.header = h;
        if (type == 'S') {
            bool done = false;
            if (!read_sparse_slots(field(block, kSparseOff, kSparseSlots * kSlotLen), kSparseSlots, e.sparse, done))
                return fail("invalid sparse map");
            bool extended = block[kSparseExtendedOff] != 0;
            // The raw extension blocks are kept as a view so that the builder can copy them
            // unchanged when the map still fits the data.
            const std::uint64_t ext_start = pos;
            while (extended) {
                if (data_.size() - pos < kBlock) return fail("sparse map cut short");
                const ByteView ext = data_.subspan(pos, kBlock);
                if (!read_sparse_slots(ext, kExtSlots, e.sparse, done)) return fail("invalid sparse map");
                extended = ext[kExtExtendedOff] != 0;
                pos += kBlock;
            }
            e.sparse_extension = data_.subspan(ext_start, pos - ext_start);
        }

        std::uint64_t declared = *size;
        // A PAX size record replaces the header's size. A header-only type reads as zero whatever
        // either one says.
        if (const auto v = pax_value(pax, "size")) {
            const auto n = parse_decimal(*v);
            if (!n) return fail("invalid size record");
            declared = *n;
        }
        if (!carries_data(type)) declared = 0;

        // Path precedence: GNU.sparse.name, then PAX path, then the GNU long name, then the prefix
        // and name fields.
        if (auto p = pax_value(pax, "GNU.sparse.name")) e.path = up_to_nul(std::move(*p));
        else if (auto q = pax_value(pax, "path")) e.path = up_to_nul(std::move(*q));
        else if (long_name) e.path = *long_name;
        else {
            const std::string name = field_text(field(block, kNameOff, kNameLen));
            // GNU headers use the prefix bytes for other data, so the prefix is read only under
            // POSIX magic.
            const std::string prefix = is_posix_ustar(h) ? field_text(field(block, kPrefixOff, kPrefixLen)) : "";
            e.path = prefix.empty() ? name : prefix + "/" + name;
        }
        if (auto l = pax_value(pax, "linkpath")) e.link_path = up_to_nul(std::move(*l));
        else if (long_link) e.link_path = *long_link;
        else e.link_path = field_text(field(block, kLinkOff, kLinkLen));

        e.pax = std::move(pax);
        e.pax_header = pax_header;
        e.declared_size = declared;
        const std::uint64_t remaining = data_.size() - pos;
        // A cut-short entry yields only the bytes that remain. next_header_ is then put out of
        // range so that the next call fails.
        e.data = data_.subspan(pos, std::min(declared, remaining));
        next_header_ = declared > remaining ? std::numeric_limits<std::uint64_t>::max() : pos + padded(declared);
        return std::optional<Entry>(std::move(e));
    }
}

Result<void> Builder::append(const Entry& e) {
    // A global header's name is never extracted, and writers put absolute names there.
    if (e.type() != 'g' && !storable(e.path)) return std::unexpected(Error{"path cannot be stored"});
    if (e.path.find('\0') != std::string::npos) return std::unexpected(Error{"path cannot be stored"});
    if (e.link_path.find('\0') != std::string::npos) return std::unexpected(Error{"link cannot be stored"});

    Header h = e.header;
    write_number({h.data() + kSizeOff, kSizeLen}, e.data.size());

    // A sparse entry keeps its map; one cut short keeps the part of it that the data covers.
    Bytes rebuilt_ext;
    ByteView ext = e.sparse_extension;
    if (e.type() == 'S') {
        // The chunk lengths are summed; an overflow marks the map as not matching any data length.
        std::uint64_t covered = 0;
        bool exact = true;
        for (const auto& c : e.sparse) {
            if (c.length > std::numeric_limits<std::uint64_t>::max() - covered) exact = false;
            else covered += c.length;
        }
        // The map is trimmed to the data held. Chunks (0,100) and (500,100) with 150 bytes of data
        // become (0,100) and (500,50).
        if (!exact || covered != e.data.size()) {
            std::vector<SparseChunk> kept;
            std::uint64_t left = e.data.size();
            for (const auto& c : e.sparse) {
                if (left == 0) break;
                kept.push_back({c.offset, std::min(c.length, left)});
                left -= kept.back().length;
            }
            rebuilt_ext = encode_sparse_map(h, kept);
            ext = rebuilt_ext;
        }
    }

    if (!e.pax.empty()) {
        const Bytes body = encode_pax(e);
        // A fresh PAX header gets the name "PaxHeader", type 'x', and POSIX magic with version
        // "00" (8 bytes in all).
        Header ph = e.pax_header.value_or(Header{});
        if (!e.pax_header) {
            put_text(ph, kNameOff, "PaxHeader");
            ph[kTypeOff] = 'x';
            put_text(ph, kMagicOff, std::string_view("ustar\0" "00", 8));
        }
        write_number({ph.data() + kSizeOff, kSizeLen}, body.size());
        set_checksum(ph);
        put_block(ph, body);
    }

    // The link field is rewritten only when the target differs from what the header already holds.
    // A target over 100 bytes also gets a 'K' record, and the field keeps a cut copy.
    if (e.link_path != field_text(field(h, kLinkOff, kLinkLen))) {
        std::memset(h.data() + kLinkOff, 0, kLinkLen);
        if (e.link_path.size() > kLinkLen) put_record('K', e.link_path);
        put_text(h, kLinkOff, cut(e.link_path, kLinkLen));
    }

    const bool posix = is_posix_ustar(h);
    std::memset(h.data() + kNameOff, 0, kNameLen);
    // In GNU headers the bytes past the magic hold times and the sparse map, not a prefix.
    if (posix) std::memset(h.data() + kPrefixOff, 0, kPrefixLen);
    const std::string_view path = e.path;
    // Paths of up to 100 bytes go in the name field. Longer POSIX paths are split when a slash
    // allows it; anything else gets an 'L' record and a cut name.
    if (path.size() <= kNameLen) {
        put_text(h, kNameOff, path);
    } else if (const auto split = posix ? ustar_split(path) : std::nullopt) {
        put_text(h, kPrefixOff, path.substr(0, *split));
        put_text(h, kNameOff, path.substr(*split + 1));
    } else {
        put_record('L', path);
        put_text(h, kNameOff, cut(path, kNameLen));
    }
    set_checksum(h);

    // Order: header, sparse extension blocks, data, then zero padding to the block size.
    out_.insert(out_.end(), h.begin(), h.end());
    out_.insert(out_.end(), ext.begin(), ext.end());
    out_.insert(out_.end(), e.data.begin(), e.data.end());
    out_.resize(out_.size() + static_cast<std::size_t>(padded(e.data.size()) - e.data.size()), 0);
    return {};
}

void Builder::put_record(char type, std::string_view text) {
    // Numeric fields are written as octal zeros and the magic in GNU form; the body carries a
    // closing NUL, at which the reader's field_text stops.
    Header r{};
    put_text(r, kNameOff, kLongLinkName);
    put_text(r, 100, "0000000");  // mode
    put_text(r, 108, "0000000");  // uid
    put_text(r, 116, "0000000");  // gid
    put_text(r, 136, "00000000000");  // mtime
    r[kTypeOff] = static_cast<std::uint8_t>(type);
    put_text(r, kMagicOff, "ustar  ");
    Bytes body(text.begin(), text.end());
    body.push_back(0);
    write_number({r.data() + kSizeOff, kSizeLen}, body.size());
    set_checksum(r);
    put_block(r, body);
}

void Builder::put_block(const Header& header, ByteView data) {
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), data.begin(), data.end());
    out_.resize(out_.size() + static_cast<std::size_t>(padded(data.size()) - data.size()), 0);
}

Bytes Builder::finish() {
    // Two zero blocks end the archive. The buffer is moved out, so this must be the last call.
    out_.resize(out_.size() + 2 * kBlock, 0);
    return std::move(out_);
}

}  // namespace orvane::core::tar
