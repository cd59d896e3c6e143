#pragma once

// What the sources that include qpdf share: the bridge's loads, the strict check, the rebuild of lost
// tables and the writer. Included only by them, all compiled as C++17 (see qpdf_bridge.h).

// Compiled as C++17 even in builds that predefine C++20 feature macros for the rest of the code.
#if __cplusplus < 202002L
#undef __cpp_concepts
#endif
// qpdf's headers warn unless told that the old PointerHolder is not wanted.
#define POINTERHOLDER_TRANSITION 4

#include "formats/qpdf_bridge.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "budget.h"

namespace orvane::core::pdf::qpdf_bridge {

inline constexpr char kDescription[] = "PDF";

using Bytes = core::Bytes;

std::unique_ptr<QPDF> new_qpdf(bool attempt_recovery);
void process(QPDF& qpdf, View data);
// What the exception being handled says; called only inside a catch.
std::string current_error();

// ---- decoding within the budget ----

struct BudgetSpent : std::runtime_error {
    BudgetSpent() : std::runtime_error("limite di decodifica superato") {}
};

// Counts what a decode yields against the budget, keeping at most `keep` bytes of it, and stops
// the decode by throwing once the budget is spent or, when `stop_when_kept`, once `keep` is full.
// Each byte yielded counts as `stages` units of work, one per filter it went through.
class Meter final : public Pipeline {
public:
    explicit Meter(Budget& budget, std::size_t keep = 0, bool stop_when_kept = false)
        : Pipeline("budget", nullptr), budget_(budget), keep_(keep), stop_when_kept_(stop_when_kept) {}

    void write(unsigned char const* data, size_t len) override {
        if (!budget_.produce(len) || !budget_.work(static_cast<std::uint64_t>(len) * stages)) throw BudgetSpent();
        yielded_ += len;
        if (yielded_ > limit) {
            // More than memory may hold: the input is not verified, whatever the budget has left.
            budget_.produce(std::numeric_limits<std::uint64_t>::max());
            throw BudgetSpent();
        }
        const std::size_t take = std::min(len, keep_ - kept.size());
        kept.append(reinterpret_cast<const char*>(data), take);
        if (stop_when_kept_ && kept.size() == keep_) throw std::runtime_error("abbastanza");
    }
    void finish() override {}

    Budget& budget() const { return budget_; }
    std::string kept;
    std::uint64_t stages = 1;
    // Most that the decode may yield: see kWholeStreamLimit.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();

private:
    Budget& budget_;
    std::uint64_t yielded_ = 0;
    std::size_t keep_;
    bool stop_when_kept_;
};

// The library decodes an object stream or a cross-reference stream whole and holds about twice its
// decoded size while it reads it, outside the budget, which bounds work and not memory. Real ones
// hold kilobytes to a few megabytes; one that decodes to more is not read.
inline constexpr std::uint64_t kWholeStreamLimit = std::uint64_t{64} << 20;

// Decodes the stream through `meter` with every lossless filter the library has. With a chain of
// filters each shorter chain is decoded first, so that a filter fed gigabytes by the one before it
// is stopped by the budget even when it yields nothing. False when the decode failed or the stream
// cannot be decoded without loss.
bool decode(QPDFObjectHandle stream, Meter& meter, bool suppress_warnings);

// What the last filter of the stream is fed, through `meter`: the stored data when it has one filter,
// else the data decoded by the filters before it. False when that decode failed.
bool decode_before_last_filter(QPDFObjectHandle stream, Meter& meter, bool suppress_warnings);

// The library decodes an object stream whole, and unbounded, the first time it needs one of its
// members: each is decoded here first within the budget. False when the budget did not suffice; when
// `strict`, also when one does not decode cleanly. Adds the streams it decoded to `seen`.
bool check_object_streams(QPDF& qpdf, Budget& budget, bool strict, std::set<QPDFObjGen>* seen = nullptr);

// Drops what the library holds of a resolved object: once every object has been read the library
// holds some twenty times the size of their text. Integers stay (a later stream's /Length may name
// one), and so do object streams (members not yet read are parsed from them). Null takes its place,
// so nothing may read a dropped object again through the library: see serialize and PageTree.
void release(QPDF& qpdf, QPDFObjectHandle object);

// Whether the library warned of damage: something that readers may read differently. A blemish that
// every reader resolves the same way (see qpdf_warnings.cpp) is no damage and is dropped here; the
// warnings that remain stay with the library.
bool damaged(QPDF& qpdf);
// The first warning of damage; called once damaged() has said there is one.
std::string first_damage(QPDF& qpdf);

inline bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

inline bool is_pdf_delimiter(char c) { return is_pdf_space(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

// The library decodes a cross-reference stream whole, and unbounded, while it loads the file, before
// anything can look at it: every stream whose dictionary says /XRef is decoded here first within the
// budget. False when the budget did not suffice.
bool check_xref_streams(View data, Budget& budget);

// Where the file proper starts: what comes before "%PDF-" does not count in its offsets.
std::size_t header_offset(View data);

// One row of a cross-reference stream: type 1 (offset, generation) or type 2 (stream, index).
struct Row {
    int type;
    unsigned long long first;
    unsigned long long second;
};

// One row of a cross-reference stream whose /W is [1 8 4].
void put_row(std::string& out, const Row& row);

// The library reads nothing of a document that needs a password it was not given. Shown the key
// /Encrypt under another name of the same length, it reads the document as if it were not encrypted:
// its structure as it is, its strings and streams still encrypted, to be written back as they are.
inline constexpr std::string_view kEncryptKey = "/Encrypt";
inline constexpr std::string_view kHiddenEncryptKey = "/NoCrypt";

// Where `body` holds the key /Encrypt. Every occurrence counts: encrypted data that happens to hold
// the same bytes is never decoded here and is written back from the file itself.
std::vector<std::size_t> encrypt_keys(View body);

// The input followed by a few bytes of ours, read by the library as one file without copying the
// input; at each of `hidden` (positions of /Encrypt in `body`) the key reads as kHiddenEncryptKey.
class JoinedInput final : public InputSource {
public:
    JoinedInput(View body, std::string_view tail, const std::vector<std::size_t>* hidden = nullptr)
        : body_(body), tail_(tail), hidden_(hidden) {}

    qpdf_offset_t findAndSkipNextEOL() override;
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return offset_; }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override { offset_ = 0; }
    size_t read(char* buffer, size_t length) override;
    void unreadCh(char) override {
        if (offset_ > 0) --offset_;
    }

private:
    static bool is_eol(char c) { return c == '\r' || c == '\n'; }
    qpdf_offset_t size() const { return static_cast<qpdf_offset_t>(body_.size + tail_.size()); }
    char at(qpdf_offset_t offset) const;

    View body_;
    std::string_view tail_;
    const std::vector<std::size_t>* hidden_;
    qpdf_offset_t offset_ = 0;
    std::string name_ = kDescription;
};

struct Document::Impl {
    std::string tail;  // what follows the input for `qpdf`, when its own trailer was lost
    std::unique_ptr<QPDF> qpdf;
    View source{};  // what `qpdf` reads, from the header on: the offsets of its table count from there
    XrefKind kind = XrefKind::Table;
    std::size_t missing = 0;  // references of the written copy to objects it does not hold
    // Read without the user password: where /Encrypt is hidden in `source`.
    bool without_password = false;
    std::vector<std::size_t> hidden;
};

}  // namespace orvane::core::pdf::qpdf_bridge
