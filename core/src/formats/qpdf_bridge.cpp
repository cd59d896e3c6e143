#include "formats/qpdf_shared.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFTokenizer.hh>

#include "budget.h"
#include "formats/pdf_rebuild.h"

namespace orvane::core::pdf::qpdf_bridge {

std::unique_ptr<QPDF> new_qpdf(bool attempt_recovery) {
    auto qpdf = std::make_unique<QPDF>();
    // Warnings are kept for inspection; nothing may reach the terminal.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    qpdf->setLogger(logger);
    qpdf->setSuppressWarnings(true);
    qpdf->setAttemptRecovery(attempt_recovery);
    return qpdf;
}

namespace {

constexpr std::string_view kUnknownError = "errore sconosciuto della libreria PDF";

}  // namespace

std::string current_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(kUnknownError);
    }
}

void process(QPDF& qpdf, View data) {
    qpdf.processMemoryFile(kDescription, reinterpret_cast<const char*>(data.data), data.size);
}

namespace {

// Puts `key` back as it was when this goes out of scope.
class KeyRestorer {
public:
    KeyRestorer(QPDFObjectHandle dict, const char* key)
        : dict_(std::move(dict)), key_(key), had_(dict_.hasKey(key)), value_(dict_.getKey(key)) {}
    ~KeyRestorer() {
        try {
            if (had_)
                dict_.replaceKey(key_, value_);
            else
                dict_.removeKey(key_);
        } catch (...) {
        }
    }
    KeyRestorer(const KeyRestorer&) = delete;
    KeyRestorer& operator=(const KeyRestorer&) = delete;

private:
    QPDFObjectHandle dict_;
    const char* key_;
    bool had_;
    QPDFObjectHandle value_;
};

QPDFObjectHandle first_items(QPDFObjectHandle array, int count) {
    auto out = QPDFObjectHandle::newArray();
    for (int i = 0; i < count && i < array.getArrayNItems(); ++i) out.appendItem(array.getArrayItem(i));
    return out;
}

}  // namespace

// Decodes the stream through `meter` with every lossless filter the library has. With a chain of
// filters each shorter chain is decoded first, so that a filter fed gigabytes by the one before it
// is stopped by the budget even when it yields nothing. False when the decode failed or the stream
// cannot be decoded without loss.
bool decode(QPDFObjectHandle stream, Meter& meter, bool suppress_warnings) {
    // What the library allocates for each filter of a chain, buffers and decoder state.
    constexpr std::uint64_t kStageCost = 128 * 1024;
    bool filterable = false;
    stream.pipeStreamData(nullptr, &filterable, 0, qpdf_dl_specialized, suppress_warnings);
    if (!filterable) return false;
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() > 1) {
        auto parms = dict.getKey("/DecodeParms");
        KeyRestorer keep_filter(dict, "/Filter");
        KeyRestorer keep_parms(dict, "/DecodeParms");
        for (int stages = 1; stages <= filter.getArrayNItems(); ++stages)
            if (!meter.budget().work(kStageCost * static_cast<std::uint64_t>(stages))) throw BudgetSpent();
        for (int stages = 1; stages < filter.getArrayNItems(); ++stages) {
            dict.replaceKey("/Filter", first_items(filter, stages));
            if (parms.isArray()) dict.replaceKey("/DecodeParms", first_items(parms, stages));
            Meter stage(meter.budget());
            stage.stages = static_cast<std::uint64_t>(stages);
            if (!stream.pipeStreamData(&stage, nullptr, 0, qpdf_dl_specialized, suppress_warnings)) return false;
        }
        meter.stages = static_cast<std::uint64_t>(filter.getArrayNItems());
    }
    return stream.pipeStreamData(&meter, nullptr, 0, qpdf_dl_specialized, suppress_warnings);
}

bool decode_before_last_filter(QPDFObjectHandle stream, Meter& meter, bool suppress_warnings) {
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    if (!filter.isArray() || filter.getArrayNItems() < 2)
        return stream.pipeStreamData(&meter, nullptr, 0, qpdf_dl_none, suppress_warnings);
    auto parms = dict.getKey("/DecodeParms");
    KeyRestorer keep_filter(dict, "/Filter");
    KeyRestorer keep_parms(dict, "/DecodeParms");
    const int before = filter.getArrayNItems() - 1;
    dict.replaceKey("/Filter", first_items(filter, before));
    if (parms.isArray()) dict.replaceKey("/DecodeParms", first_items(parms, before));
    return decode(stream, meter, suppress_warnings);
}

// The library decodes an object stream whole, and unbounded, the first time it needs one of its
// members: each is decoded here first within the budget. False when the budget did not suffice; when
// `strict`, also when one does not decode cleanly. Adds the streams it decoded to `seen`.
bool check_object_streams(QPDF& qpdf, Budget& budget, bool strict, std::set<QPDFObjGen>* seen) {
    std::set<int> numbers;
    for (const auto& [og, entry] : qpdf.getXRefTable())
        if (entry.getType() == 2) numbers.insert(entry.getObjStreamNumber());
    for (const int number : numbers) {
        auto stream = qpdf.getObject(number, 0);
        if (!stream.isStream()) continue;
        Meter meter(budget);
        meter.limit = kWholeStreamLimit;
        const bool decoded = decode(stream, meter, !strict);
        if (budget.spent() || (strict && !decoded)) return false;
        if (seen) seen->insert(stream.getObjGen());
    }
    return true;
}

// Drops what the library holds of a resolved object: once every object has been read the library
// holds some twenty times the size of their text. Integers stay (a later stream's /Length may name
// one), and so do object streams (members not yet read are parsed from them). Null takes its place,
// so nothing may read a dropped object again through the library: see serialize and PageTree.
void release(QPDF& qpdf, QPDFObjectHandle object) {
    if (object.isInteger() || object.isStreamOfType("/ObjStm")) return;
    qpdf.replaceObject(object.getObjGen(), QPDFObjectHandle::newNull());
}

// The library decodes a cross-reference stream whole, and unbounded, while it loads the file, before
// anything can look at it: every stream whose dictionary says /XRef is decoded here first within the
// budget. False when the budget did not suffice.
bool check_xref_streams(View data, Budget& budget) {
    const std::string_view text(reinterpret_cast<const char*>(data.data), data.size);
    constexpr std::string_view key = "/XRef";
    constexpr std::size_t kDictWindow = 64 * 1024;  // how far back "obj" is looked for
    auto scratch = new_qpdf(false);
    scratch->emptyPDF();
    Buffer buffer(const_cast<unsigned char*>(data.data), data.size);
    auto input = std::make_shared<BufferInputSource>(kDescription, &buffer);
    // Each candidate is looked for after the previous one and parsed from after the last object parsed,
    // so that no byte is scanned or parsed twice however many times the key occurs.
    std::size_t searched = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, std::max(at + key.size(), searched))) {
        const std::size_t end = at + key.size();
        const std::size_t from = std::max(searched, at > kDictWindow ? at - kDictWindow : 0);
        searched = at;
        if (end < text.size() && !is_pdf_delimiter(text[end])) continue;  // /XRefStm
        const std::size_t obj = text.substr(from, at - from).rfind("obj");
        if (obj == std::string_view::npos) continue;
        try {
            input->seek(static_cast<qpdf_offset_t>(from + obj + 3), SEEK_SET);
            QPDFTokenizer tokenizer;
            bool empty = false;
            auto dict = QPDFObjectHandle::parse(input, "xref", tokenizer, empty, nullptr, scratch.get());
            std::size_t pos = static_cast<std::size_t>(input->tell());
            searched = std::max(searched, pos);
            if (!dict.isDictionary() || !dict.getKey("/Type").isNameAndEquals("/XRef")) continue;
            while (pos < text.size() && is_pdf_space(text[pos])) ++pos;
            if (text.substr(pos, 6) != "stream") continue;
            pos += 6;
            if (pos < text.size() && text[pos] == '\r') ++pos;
            if (pos < text.size() && text[pos] == '\n') ++pos;
            auto length = dict.getKey("/Length");
            std::size_t size = text.size() - pos;
            if (length.isInteger() && length.getIntValue() >= 0 &&
                static_cast<unsigned long long>(length.getIntValue()) <= size)
                size = static_cast<std::size_t>(length.getIntValue());
            else if (const auto stop = text.find("endstream", pos); stop != std::string_view::npos)
                size = stop - pos;
            searched = pos + size;
            auto stream = scratch->newStream(std::string(text.substr(pos, size)));
            for (const char* name : {"/Filter", "/DecodeParms"}) stream.getDict().replaceKey(name, dict.getKey(name));
            Meter meter(budget);
            meter.limit = kWholeStreamLimit;
            decode(stream, meter, true);
        } catch (const std::exception&) {
            // Not a stream the library could read either.
        }
        if (budget.spent()) return false;
    }
    return true;
}

namespace {

void put_be(std::string& out, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// One row of a cross-reference stream whose /W is [1 8 4].
void put_row(std::string& out, const Row& row) {
    out.push_back(static_cast<char>(row.type));
    put_be(out, row.first, 8);
    put_be(out, row.second, 4);
}

std::size_t header_offset(View data) {
    constexpr std::string_view marker = "%PDF-";
    const std::size_t limit = std::min<std::size_t>(data.size, 1024 + marker.size());
    const std::string_view head(reinterpret_cast<const char*>(data.data), limit);
    const std::size_t at = head.find(marker);
    return at == std::string_view::npos ? 0 : at;
}

std::vector<std::size_t> encrypt_keys(View body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data), body.size);
    std::vector<std::size_t> found;
    for (std::size_t at = text.find(kEncryptKey); at != std::string_view::npos; at = text.find(kEncryptKey, at + 1))
        if (at + kEncryptKey.size() == text.size() || is_pdf_delimiter(text[at + kEncryptKey.size()]))
            found.push_back(at);
    return found;
}

qpdf_offset_t JoinedInput::findAndSkipNextEOL() {
    const qpdf_offset_t end = size();
    if (offset_ >= end) {
        last_offset = offset_ = end;
        return end;
    }
    while (offset_ < end && !is_eol(at(offset_))) ++offset_;
    const qpdf_offset_t found = offset_;
    while (offset_ < end && is_eol(at(offset_))) ++offset_;
    return found;
}

void JoinedInput::seek(qpdf_offset_t offset, int whence) {
    const qpdf_offset_t base = whence == SEEK_END ? size() : whence == SEEK_CUR ? offset_ : 0;
    if (offset < 0 && -offset > base) throw std::runtime_error(name_ + ": seek before the start");
    offset_ = base + offset;
}

size_t JoinedInput::read(char* buffer, size_t length) {
    last_offset = std::min(offset_, size());
    const auto start = static_cast<std::size_t>(last_offset);
    std::size_t done = 0;
    while (done < length && offset_ < size()) {
        const auto i = static_cast<std::size_t>(offset_);
        const bool in_body = i < body_.size;
        const char* from = in_body ? reinterpret_cast<const char*>(body_.data) + i : tail_.data() + (i - body_.size);
        const std::size_t n = std::min(length - done, in_body ? body_.size - i : tail_.size() - (i - body_.size));
        std::copy_n(from, n, buffer + done);
        done += n;
        offset_ += static_cast<qpdf_offset_t>(n);
    }
    if (hidden_) {
        const std::size_t key = kHiddenEncryptKey.size();
        auto it = std::lower_bound(hidden_->begin(), hidden_->end(), start >= key ? start - key + 1 : 0);
        for (; it != hidden_->end() && *it < start + done; ++it)
            for (std::size_t k = 0; k < key; ++k)
                if (*it + k >= start && *it + k < start + done) buffer[*it + k - start] = kHiddenEncryptKey[k];
    }
    return done;
}

char JoinedInput::at(qpdf_offset_t offset) const {
    const auto i = static_cast<std::size_t>(offset);
    // A hidden key holds no end of line, before or after: its bytes need no lookup here.
    return i < body_.size ? static_cast<char>(body_.data[i]) : tail_[i - body_.size];
}

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

XrefKind Document::xref_kind() const { return impl_->kind; }
std::size_t Document::missing_references() const { return impl_->missing; }

bool Document::without_password() const { return impl_->without_password; }

namespace {

// The trailer that names a catalog, for the writer to copy; false when none is found.
void settle_trailer(Document::Impl* impl, Budget& budget) {
    if (!complete_trailer(*impl->qpdf, impl->source, budget)) {
        (void)impl->qpdf->getRoot();  // throws the library's own complaint
        throw std::runtime_error("catalogo del documento assente");
    }
}

bool needs_password(const QPDFExc& e) { return e.getErrorCode() == qpdf_e_password; }

}  // namespace

Error Document::load_recovering(View data, Budget& budget) {
    if (data.size == 0) return std::string("file vuoto");
    std::string first_error;
    bool password = false;
    Impl* impl = impl_.get();
    const std::size_t start = header_offset(data);
    impl->source = View{data.data + start, data.size - start};
    auto note_kind = [&] {
        const bool from_stream = impl->qpdf->getTrailer().getKey("/Type").isNameAndEquals("/XRef");
        impl->kind = from_stream ? XrefKind::Stream : XrefKind::Table;
    };
    try {
        if (!check_xref_streams(data, budget)) throw BudgetSpent();
        impl->qpdf = new_qpdf(true);
        try {
            process(*impl->qpdf, data);
        } catch (const QPDFExc& e) {
            if (!needs_password(e)) throw;
            // Read again with the encryption dictionary hidden: the structure can be rebuilt without the
            // password, the encrypted strings and streams are copied as they are.
            password = true;
            impl->without_password = true;
            impl->hidden = encrypt_keys(impl->source);
            impl->qpdf = new_qpdf(true);
            impl->qpdf->processInputSource(std::make_shared<JoinedInput>(impl->source, std::string_view(), &impl->hidden));
            if (!impl->qpdf->getTrailer().getKey(std::string(kHiddenEncryptKey)).isDictionary())
                throw std::runtime_error("dizionario di cifratura assente");
        }
        if (!impl->without_password && !check_object_streams(*impl->qpdf, budget, false)) throw BudgetSpent();
        note_kind();
        settle_trailer(impl, budget);
        return std::nullopt;
    } catch (...) {
        first_error = current_error();
    }
    try {
        impl->without_password = false;
        if (!budget.spent() && rebuild(impl, data, budget)) return std::nullopt;
    } catch (const Fault& fault) {
        impl->qpdf.reset();
        return fault;
    } catch (const QPDFExc& e) {
        password = password || needs_password(e);
    } catch (...) {
    }
    password = password || impl->without_password;
    impl->qpdf.reset();
    impl->tail.clear();
    if (password) return Fault(FaultKind::NeedsPassword, first_error);
    return first_error;
}

}  // namespace orvane::core::pdf::qpdf_bridge
