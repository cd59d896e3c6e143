#include "formats/gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "budget.h"

namespace orvane::core::gzip {

namespace {

// A scan's output goes round one buffer that stays in the cache.
constexpr std::size_t kScratch = std::size_t{256} << 10;
// The decoder counts in 32 bits: input and output go in slices that fit.
constexpr std::uint64_t kSlice = std::uint64_t{1} << 30;

bool begins_member(ByteView rest) { return rest.size() >= 2 && rest[0] == 0x1F && rest[1] == 0x8B; }

class Inflater {
public:
    explicit Inflater(ByteView data) : data_(data), state_(std::make_unique<inflate_state>()) { start(0); }

    // Decodes into [out, out + room): gives the bytes written, and whether the content may go on
    // (false once the last member ended, the data failed or the input ran out).
    std::size_t step(std::uint8_t* out, std::size_t room, bool& more) {
        inflate_state& s = *state_;
        std::size_t written = 0;
        more = !refused_;
        while (more && written < room) {
            if (s.avail_in == 0 && fed_ < data_.size()) feed();
            const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room - written, kSlice));
            const std::uint64_t before = consumed();
            const auto stage = s.block_state;
            s.next_out = out + written;
            s.avail_out = static_cast<std::uint32_t>(ask);
            const int rc = isal_inflate(&s);
            const std::size_t got = ask - s.avail_out;
            written += got;
            if (rc < 0) {
                more = false;
                break;
            }
            if (s.block_state == ISAL_BLOCK_FINISH) {
                if (!next_member()) {
                    completed_ = true;
                    more = false;
                } else {
                    more = !refused_;
                }
                continue;
            }
            // No progress: the input ended inside a member (or the decoder is stuck, which ends
            // the content the same way).
            if (got == 0 && consumed() == before && s.block_state == stage && (s.avail_in > 0 || fed_ == data_.size())) {
                more = false;
                break;
            }
        }
        return written;
    }

    bool completed() const { return completed_; }
    std::uint64_t consumed() const { return fed_ - state_->avail_in; }

private:
    void start(std::uint64_t at) {
        // The decoder passes over the reserved flag bits, which RFC 1952 says must be refused.
        constexpr std::size_t kFlags = 3;
        refused_ = data_.size() - at > kFlags && (data_[static_cast<std::size_t>(at) + kFlags] & 0xE0) != 0;
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;
        fed_ = at;
        feed();
    }
    void feed() {
        const std::uint64_t n = std::min<std::uint64_t>(data_.size() - fed_, kSlice);
        state_->next_in = const_cast<std::uint8_t*>(data_.data() + fed_);
        state_->avail_in = static_cast<std::uint32_t>(n);
        fed_ += n;
    }
    // Moves on to a member that follows the one just ended, if one does.
    bool next_member() {
        const std::uint64_t at = consumed();
        if (!begins_member(data_.subspan(static_cast<std::size_t>(at)))) return false;
        start(at);
        return true;
    }

    ByteView data_;
    std::unique_ptr<inflate_state> state_;
    std::uint64_t fed_ = 0;  // bytes handed to the decoder so far
    bool completed_ = false;
    bool refused_ = false;
};

}  // namespace

Summary scan(ByteView data, std::uint64_t limit) {
    Bytes none;
    return scan_keeping(data, limit, none, 0);
}

Summary scan_keeping(ByteView data, std::uint64_t limit, Bytes& kept, std::uint64_t keep) {
    // The kept content grows in steps inside room taken once, so that nothing is zero-filled or
    // moved, and only what the decoder wrote is ever touched.
    constexpr std::size_t kStep = std::size_t{4} << 20;
    kept.clear();
    if (keep > 0) kept.reserve(static_cast<std::size_t>(keep));
    BudgetScope budget(data.size());
    Summary out;
    Inflater inflater(data);
    std::unique_ptr<std::uint8_t[]> scratch;
    bool more = true;
    while (more) {
        std::uint8_t* to = nullptr;
        std::size_t room = 0;
        const bool keeping = kept.size() < keep;
        if (keeping) {
            const std::size_t at = kept.size();
            kept.resize(static_cast<std::size_t>(std::min<std::uint64_t>(keep, at + kStep)));
            to = kept.data() + at;
            room = kept.size() - at;
        } else {
            if (!scratch) scratch = std::make_unique<std::uint8_t[]>(kScratch);
            to = scratch.get();
            room = kScratch;
        }
        const std::size_t got = inflater.step(to, room, more);
        if (keeping) kept.resize(kept.size() - (room - got));
        // Content that would pass the limit or the budget is not verified: the stream stops there.
        if (got > limit - out.size || !budget->produce(got) || !budget->work(got)) {
            out.size = std::min<std::uint64_t>(limit, out.size + got);
            out.cut_at_limit = true;
            return out;
        }
        out.size += got;
    }
    out.completed = inflater.completed();
    return out;
}

std::uint64_t decode_into(ByteView data, std::span<std::uint8_t> out) {
    Inflater inflater(data);
    std::uint64_t written = 0;
    bool more = true;
    while (more && written < out.size()) written += inflater.step(out.data() + written, out.size() - written, more);
    return written;
}

Decoded decode(ByteView data, std::uint64_t limit) {
    const Summary s = scan(data, limit);
    Decoded out;
    out.content.resize(static_cast<std::size_t>(s.size));
    out.content.resize(static_cast<std::size_t>(decode_into(data, out.content)));
    out.completed = s.completed;
    out.cut_at_limit = s.cut_at_limit;
    return out;
}

}  // namespace orvane::core::gzip
