// Compiled as C++17 even in builds that predefine C++20 feature macros for the rest of the code.
#if __cplusplus < 202002L
#undef __cpp_concepts
#endif
// qpdf's headers warn unless told that the old PointerHolder is not wanted.
#define POINTERHOLDER_TRANSITION 4

#include "formats/qpdf_bridge.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <libdeflate.h>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/Pipeline.hh>

#include "budget.h"
#include "memory.h"

namespace orvane::core::pdf::qpdf_bridge {

namespace {

constexpr char kDescription[] = "PDF";
constexpr std::string_view kUnknownError = "errore sconosciuto della libreria PDF";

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

using Bytes = core::Bytes;

void process(QPDF& qpdf, View data) {
    qpdf.processMemoryFile(kDescription, reinterpret_cast<const char*>(data.data), data.size);
}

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
        const std::size_t take = std::min(len, keep_ - kept.size());
        kept.append(reinterpret_cast<const char*>(data), take);
        if (stop_when_kept_ && kept.size() == keep_) throw std::runtime_error("abbastanza");
    }
    void finish() override {}

    Budget& budget() const { return budget_; }
    std::string kept;
    std::uint64_t stages = 1;

private:
    Budget& budget_;
    std::size_t keep_;
    bool stop_when_kept_;
};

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

// The library decodes an object stream whole, and unbounded, the first time it needs one of its
// members: each is decoded here first within the budget. False when the budget did not suffice; when
// `strict`, also when one does not decode cleanly. Adds the streams it decoded to `seen`.
bool check_object_streams(QPDF& qpdf, Budget& budget, bool strict, std::set<QPDFObjGen>* seen = nullptr) {
    std::set<int> numbers;
    for (const auto& [og, entry] : qpdf.getXRefTable())
        if (entry.getType() == 2) numbers.insert(entry.getObjStreamNumber());
    for (const int number : numbers) {
        auto stream = qpdf.getObject(number, 0);
        if (!stream.isStream()) continue;
        Meter meter(budget);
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

// The page tree walked the way the library's own walk does, failing wherever that one warns and mends,
// but dropping each node once its kids are known, and each page once seen: the library keeps every page
// of the document while it walks. A node met twice is a loop, as there. Throws the fault it finds.
// Pages in object streams bring every other member with them: see PageTree for the lean walk.
void walk_pages(QPDF& qpdf) {
    auto pages = qpdf.getRoot().getKey("/Pages");
    if (pages.isDictionary() && pages.hasKey("/Parent"))
        throw std::runtime_error("la radice dell'albero delle pagine non è la radice");
    if (!pages.hasKey("/Kids")) return;
    std::set<QPDFObjGen> visited;
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> nodes{pages};
    while (!nodes.empty()) {
        auto node = nodes.back();
        nodes.pop_back();
        if (!visited.insert(node.getObjGen()).second) throw std::runtime_error("albero delle pagine circolare");
        if (!node.isDictionaryOfType("/Pages")) throw std::runtime_error("nodo dell'albero delle pagine senza /Type /Pages");
        auto kids = node.getKey("/Kids");
        const int count = kids.getArrayNItems();
        // Taken in reverse so that the first kid is walked first.
        for (int i = count; i-- > 0;) {
            auto kid = kids.getArrayItem(i);
            if (kid.hasKey("/Kids")) {
                nodes.push_back(kid);
                continue;
            }
            if (!kid.isIndirect()) throw std::runtime_error("pagina diretta nell'albero delle pagine");
            if (!seen.insert(kid.getObjGen()).second) throw std::runtime_error("pagina presente più volte");
            if (!kid.isDictionaryOfType("/Page")) throw std::runtime_error("pagina senza /Type /Page");
            release(qpdf, kid);
        }
        if (node.isIndirect()) release(qpdf, node);
    }
}

// What the walk of the page tree needs to know of a dictionary, noted while the objects are read one
// at a time, so that the walk itself reads none of them.
struct PageNode {
    bool pages = false;   // /Type /Pages
    bool page = false;    // /Type /Page
    bool parent = false;  // has /Parent
    bool kids = false;    // has /Kids
    std::vector<QPDFObjGen> children;
};

struct PageTree {
    std::optional<QPDFObjGen> root;  // the catalog's /Pages
    std::map<QPDFObjGen, PageNode> nodes;
    // Every /Kids a direct array of references; otherwise the walk is left to walk_pages.
    bool plain = true;

    // Reads the dictionary's own entries only: what they name may be dropped already. Where the answer
    // would depend on what a reference leads to, the walk is left to walk_pages.
    void note(QPDFObjGen og, QPDFObjectHandle object) {
        if (!object.isDictionary()) return;
        const auto entries = object.getDictAsMap();
        auto entry = [&](const char* key) -> std::optional<QPDFObjectHandle> {
            const auto it = entries.find(key);
            if (it == entries.end() || (!it->second.isIndirect() && QPDFObjectHandle(it->second).isNull()))
                return std::nullopt;
            return it->second;
        };
        auto type = entry("/Type");
        auto kids = entry("/Kids");
        auto parent = entry("/Parent");
        if ((type && type->isIndirect()) || (kids && kids->isIndirect()) || (og == root && parent && parent->isIndirect()))
            plain = false;
        PageNode node{type && type->isNameAndEquals("/Pages"), type && type->isNameAndEquals("/Page"),
                      parent.has_value(), kids.has_value(), {}};
        if (!node.kids && !node.pages && !node.page && og != root) return;
        if (kids && !kids->isIndirect()) {
            if (!kids->isArray()) plain = false;
            for (const auto& kid : kids->isArray() ? kids->getArrayAsVector() : std::vector<QPDFObjectHandle>{}) {
                if (kid.isIndirect())
                    node.children.push_back(kid.getObjGen());
                else
                    plain = false;
            }
        }
        nodes.emplace(og, std::move(node));
    }

    // As walk_pages, on what was noted.
    void walk() const {
        auto find = [&](QPDFObjGen og) -> const PageNode* {
            const auto it = nodes.find(og);
            return it == nodes.end() ? nullptr : &it->second;
        };
        const PageNode* top = root ? find(*root) : nullptr;
        if (!top) throw std::runtime_error("/Pages del catalogo non è un dizionario");
        if (top->parent) throw std::runtime_error("la radice dell'albero delle pagine non è la radice");
        if (!top->kids) return;
        std::set<QPDFObjGen> visited;
        std::set<QPDFObjGen> seen;
        std::vector<QPDFObjGen> stack{*root};
        while (!stack.empty()) {
            const QPDFObjGen og = stack.back();
            stack.pop_back();
            if (!visited.insert(og).second) throw std::runtime_error("albero delle pagine circolare");
            const PageNode* node = find(og);
            if (!node->pages) throw std::runtime_error("nodo dell'albero delle pagine senza /Type /Pages");
            for (auto kid = node->children.rbegin(); kid != node->children.rend(); ++kid) {
                const PageNode* child = find(*kid);
                if (child && child->kids) {
                    stack.push_back(*kid);
                    continue;
                }
                if (!seen.insert(*kid).second) throw std::runtime_error("pagina presente più volte");
                if (!child || !child->page) throw std::runtime_error("pagina senza /Type /Page");
            }
        }
    }
};

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

bool is_pdf_delimiter(char c) { return is_pdf_space(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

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
            decode(stream, meter, true);
        } catch (const std::exception&) {
            // Not a stream the library could read either.
        }
        if (budget.spent()) return false;
    }
    return true;
}

// One row of a cross-reference stream: type 1 (offset, generation) or type 2 (stream, index).
struct Row {
    int type;
    unsigned long long first;
    unsigned long long second;
};

// What a scan of a document whose own trailer was lost finds.
struct Survey {
    std::map<int, Row> rows;  // one per object number
    bool has_object_streams = false;
    bool saw_xref_stream = false;
    // From the last xref stream that survives: the keys of the trailer it carried.
    std::optional<QPDFObjGen> root;
    std::optional<QPDFObjGen> info;
    std::optional<std::string> id;
};

// The members that an object stream lists in its header: pairs of object number and offset.
void add_members(Survey& survey, int stream_number, QPDFObjectHandle stream, Budget& budget) {
    auto dict = stream.getDict();
    if (!dict.getKey("/N").isInteger() || !dict.getKey("/First").isInteger()) return;
    const long long count = dict.getKey("/N").getIntValue();
    const long long first = dict.getKey("/First").getIntValue();
    if (count <= 0 || first <= 0) return;
    // Only the header is needed: the decode stops once it is there.
    Meter header(budget, static_cast<std::size_t>(first), true);
    if (!decode(stream, header, true) && header.kept.size() < static_cast<std::size_t>(first)) return;
    const std::string_view text = header.kept;
    std::size_t pos = 0;
    auto next_number = [&]() -> std::optional<long long> {
        while (pos < text.size() && is_pdf_space(text[pos])) ++pos;
        const std::size_t begin = pos;
        long long value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 10)
            value = value * 10 + (text[pos++] - '0');
        if (pos == begin) return std::nullopt;
        return value;
    };
    for (long long index = 0; index < count; ++index) {
        const auto number = next_number();
        if (!number || !next_number()) break;
        if (*number <= 0 || *number >= INT_MAX || index >= INT_MAX) break;
        const int object = static_cast<int>(*number);
        if (object == stream_number || survey.rows.count(object) != 0) continue;
        survey.rows.emplace(object, Row{2, static_cast<unsigned long long>(stream_number),
                                        static_cast<unsigned long long>(index)});
        survey.has_object_streams = true;
    }
}

// Where in the file an object may name a key: the scans below read through the library (which keeps
// what it reads) only the objects whose own text holds the name, found from positions taken in one
// pass over the file. An object's text ends at its first "stream" or "endobj".
class Landmarks {
public:
    Landmarks(View source, std::initializer_list<std::string_view> names) : source_(source) {
        const std::string_view text = chars();
        for (const std::string_view end : {std::string_view("stream"), std::string_view("endobj")})
            for (std::size_t at = text.find(end); at != std::string_view::npos; at = text.find(end, at + 1))
                ends_.push_back(at);
        std::sort(ends_.begin(), ends_.end());
        for (const std::string_view name : names) {
            auto& found = names_.emplace_back(std::string(name), std::vector<std::size_t>{});
            for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1))
                if (at + name.size() == text.size() || is_pdf_delimiter(text[at + name.size()]))
                    found.second.push_back(at);
        }
    }

    // False when the object at `offset` surely does not name `name`; an offset outside the file may.
    bool may_name(qpdf_offset_t offset, std::string_view name) const {
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= source_.size) return true;
        const auto from = static_cast<std::size_t>(offset);
        const auto end = std::lower_bound(ends_.begin(), ends_.end(), from);
        const std::size_t stop = end == ends_.end() ? source_.size : *end;
        for (const auto& [known, positions] : names_) {
            if (known != name) continue;
            const auto at = std::lower_bound(positions.begin(), positions.end(), from);
            return at != positions.end() && *at < stop;
        }
        return true;
    }

private:
    std::string_view chars() const { return {reinterpret_cast<const char*>(source_.data), source_.size}; }

    View source_;
    std::vector<std::size_t> ends_;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> names_;
};

Survey survey(QPDF& qpdf, const Landmarks& landmarks, Budget& budget) {
    Survey result;
    std::vector<std::pair<QPDFObjGen, qpdf_offset_t>> top_level;
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        if (entry.getType() != 1) continue;
        // The map is ordered by generation too: the highest generation of a number wins.
        result.rows.insert_or_assign(og.getObj(), Row{1, static_cast<unsigned long long>(entry.getOffset()),
                                                      static_cast<unsigned long long>(og.getGen())});
        top_level.emplace_back(og, entry.getOffset());
    }
    // By offset, so that the xref stream written last is the one remembered.
    std::sort(top_level.begin(), top_level.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [og, offset] : top_level) {
        if (!landmarks.may_name(offset, "/ObjStm") && !landmarks.may_name(offset, "/XRef")) continue;
        try {
            auto object = qpdf.getObject(og);
            if (object.isStreamOfType("/ObjStm")) {
                add_members(result, og.getObj(), object, budget);
            } else if (object.isStreamOfType("/XRef")) {
                result.saw_xref_stream = true;
                auto dict = object.getDict();
                auto root = dict.getKey("/Root");
                auto info = dict.getKey("/Info");
                auto id = dict.getKey("/ID");
                result.root = root.isIndirect() ? std::optional(root.getObjGen()) : std::nullopt;
                result.info = info.isIndirect() ? std::optional(info.getObjGen()) : std::nullopt;
                result.id = id.isArray() ? std::optional(id.unparse()) : std::nullopt;
            }
        } catch (const std::exception&) {
            // A damaged object is simply not a source of structure.
        }
    }
    return result;
}

void put_be(std::string& out, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One row of a cross-reference stream whose /W is [1 8 4].
void put_row(std::string& out, const Row& row) {
    out.push_back(static_cast<char>(row.type));
    put_be(out, row.first, 8);
    put_be(out, row.second, 4);
}

// A cross-reference stream listing every entry of the survey, with its startxref: what follows `body`.
std::optional<std::string> xref_stream_after(View body, const Survey& found) {
    std::map<int, Row> entries = found.rows;
    const int last = entries.empty() ? 0 : entries.rbegin()->first;
    if (last >= INT_MAX - 1) return std::nullopt;
    const int self = last + 1;
    std::string head = fmt::format("\n{} 0 obj\n", self);
    const auto self_offset = static_cast<unsigned long long>(body.size) + 1;
    entries.insert_or_assign(self, Row{1, self_offset, 0});

    std::string index;
    std::string rows;
    rows.reserve((entries.size() + 1) * 13);
    put_row(rows, Row{0, 0, 65535});  // object 0, free
    int run_start = 0;
    int previous = 0;
    for (const auto& [number, row] : entries) {
        if (number != previous + 1) {
            index += fmt::format("{} {} ", run_start, previous - run_start + 1);
            run_start = number;
        }
        previous = number;
        put_row(rows, row);
    }
    index += fmt::format("{} {}", run_start, previous - run_start + 1);

    head += fmt::format("<< /Type /XRef /Size {} /Index [{}] /W [1 8 4] /Length {} >>\nstream\n", self + 1, index,
                        rows.size());
    return head + rows + fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", self_offset);
}

// The catalog with the highest object number, as a reader that lost the trailer would guess. Only the
// objects that may name /Catalog are read: those whose text in the file does, and the members of the
// object streams whose decoded text does (reading one member reads them all).
std::optional<QPDFObjectHandle> find_catalog(QPDF& qpdf, const Landmarks& landmarks, Budget& budget) {
    std::map<int, bool> streams_naming;
    auto stream_may_name = [&](int number) {
        const auto [it, fresh] = streams_naming.emplace(number, true);
        if (!fresh) return it->second;
        try {
            auto stream = qpdf.getObject(number, 0);
            Meter meter(budget, std::numeric_limits<std::size_t>::max());
            if (stream.isStream() && decode(stream, meter, true))
                it->second = meter.kept.find("/Catalog") != std::string::npos;
        } catch (const std::exception&) {
            // The library judges it.
        }
        return it->second;
    };
    std::optional<QPDFObjectHandle> found;
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        if (entry.getType() == 1 && !landmarks.may_name(entry.getOffset(), "/Catalog")) continue;
        if (entry.getType() == 2 && !stream_may_name(entry.getObjStreamNumber())) continue;
        try {
            auto object = qpdf.getObject(og);
            if (object.isDictionaryOfType("/Catalog") && object.getKey("/Pages").isDictionary()) found = object;
        } catch (const std::exception&) {
        }
    }
    return found;
}

// A trailer that the writer can copy: a catalog as /Root, and a /Size for it to fill in. `landmarks`,
// when the caller found them already, must hold /Catalog.
bool complete_trailer(QPDF& qpdf, View source, Budget& budget, const Landmarks* landmarks = nullptr) {
    auto trailer = qpdf.getTrailer();
    if (!trailer.getKey("/Root").isDictionary()) {
        std::optional<Landmarks> own;
        if (!landmarks) landmarks = &own.emplace(source, std::initializer_list<std::string_view>{"/Catalog"});
        auto catalog = find_catalog(qpdf, *landmarks, budget);
        if (!catalog) return false;
        trailer.replaceKey("/Root", *catalog);
    }
    if (!trailer.hasKey("/Size")) trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
    return true;
}

std::size_t header_offset(View data) {
    constexpr std::string_view marker = "%PDF-";
    const std::size_t limit = std::min<std::size_t>(data.size, 1024 + marker.size());
    const std::string_view head(reinterpret_cast<const char*>(data.data), limit);
    const std::size_t at = head.find(marker);
    return at == std::string_view::npos ? 0 : at;
}

}  // namespace

Error check_strict(View data, Budget& budget) {
    if (data.size == 0) return std::string("file vuoto");
    try {
        if (!check_xref_streams(data, budget)) return std::string(BudgetSpent().what());
        auto qpdf = new_qpdf(false);
        process(*qpdf, data);
        std::set<QPDFObjGen> decoded;
        std::vector<QPDFObjGen> streams;
        if (check_object_streams(*qpdf, budget, true, &decoded)) {
            PageTree tree;
            if (auto pages = qpdf->getRoot().getKey("/Pages"); pages.isIndirect())
                tree.root = pages.getObjGen();
            else
                tree.plain = false;
            // Each object read, noted and dropped: only whether it reads matters. Nothing is rebuilt in a
            // strict load, so the table does not change meanwhile.
            std::vector<QPDFObjGen> listed;
            for (const auto& [og, entry] : qpdf->getXRefTable()) listed.push_back(og);
            for (const QPDFObjGen og : listed) {
                if (qpdf->anyWarnings()) break;
                auto object = qpdf->getObject(og);
                if (object.isStream() && decoded.count(og) == 0) streams.push_back(og);
                tree.note(og, object);
                release(*qpdf, object);
            }
            if (!qpdf->anyWarnings()) {
                if (tree.plain) {
                    tree.walk();
                } else {
                    auto walker = new_qpdf(false);
                    process(*walker, data);
                    walk_pages(*walker);
                    if (walker->anyWarnings()) return std::string(walker->getWarnings().front().what());
                }
            }
        }
        // The streams decoded in a second load: a stream's filters may name objects dropped above.
        // Only the streams are dropped there, and what their filters name is small.
        if (!qpdf->anyWarnings() && !streams.empty()) {
            qpdf.reset();
            return_freed_memory();
            qpdf = new_qpdf(false);
            process(*qpdf, data);
            for (const QPDFObjGen og : streams) {
                if (qpdf->anyWarnings() || budget.spent()) break;
                auto object = qpdf->getObject(og);
                Meter meter(budget);
                decode(object, meter, false);
                release(*qpdf, object);
            }
        }
        if (budget.spent()) return std::string(BudgetSpent().what());
        if (qpdf->anyWarnings()) return std::string(qpdf->getWarnings().front().what());
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string(kUnknownError);
    }
}

struct Document::Impl {
    std::string tail;  // what follows the input for `qpdf`, when its own trailer was lost
    std::unique_ptr<QPDF> qpdf;
    View source{};  // what `qpdf` reads, from the header on: the offsets of its table count from there
    XrefKind kind = XrefKind::Table;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

XrefKind Document::xref_kind() const { return impl_->kind; }

namespace {

// The input followed by a few bytes of ours, read by the library as one file without copying the input.
class JoinedInput final : public InputSource {
public:
    JoinedInput(View body, std::string_view tail) : body_(body), tail_(tail) {}

    qpdf_offset_t findAndSkipNextEOL() override {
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
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return offset_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t base = whence == SEEK_END ? size() : whence == SEEK_CUR ? offset_ : 0;
        if (offset < 0 && -offset > base) throw std::runtime_error(name_ + ": seek before the start");
        offset_ = base + offset;
    }
    void rewind() override { offset_ = 0; }
    size_t read(char* buffer, size_t length) override {
        last_offset = std::min(offset_, size());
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
        return done;
    }
    void unreadCh(char) override {
        if (offset_ > 0) --offset_;
    }

private:
    static bool is_eol(char c) { return c == '\r' || c == '\n'; }
    qpdf_offset_t size() const { return static_cast<qpdf_offset_t>(body_.size + tail_.size()); }
    char at(qpdf_offset_t offset) const {
        const auto i = static_cast<std::size_t>(offset);
        return i < body_.size ? static_cast<char>(body_.data[i]) : tail_[i - body_.size];
    }

    View body_;
    std::string_view tail_;
    qpdf_offset_t offset_ = 0;
    std::string name_ = kDescription;
};

// qpdf reconstructs a damaged cross-reference table only when some trailer dictionary survives, and it
// never looks inside object streams while doing so. A stream-kind file that lost its xref stream, or
// any file cut before its trailer, gets here: give the library an empty trailer to find, list the
// members of the object streams it sees in an xref stream of our own, and point /Root at the catalog.
// Fills `impl`; false when nothing usable was found.
bool rebuild(Document::Impl* impl, View data, Budget& budget) {
    const std::size_t start = header_offset(data);
    const View body{data.data + start, data.size - start};
    impl->qpdf.reset();
    impl->tail = "\ntrailer\n<< >>\n";
    impl->qpdf = new_qpdf(true);
    impl->source = body;
    impl->qpdf->processInputSource(std::make_shared<JoinedInput>(body, impl->tail));
    if (!check_object_streams(*impl->qpdf, budget, false)) return false;
    const Landmarks landmarks(body, {"/ObjStm", "/XRef", "/Catalog"});
    Survey found = survey(*impl->qpdf, landmarks, budget);
    if (budget.spent()) return false;
    impl->kind = found.saw_xref_stream || found.has_object_streams ? XrefKind::Stream : XrefKind::Table;

    if (found.has_object_streams) {
        auto listed = xref_stream_after(body, found);
        if (!listed) return false;
        impl->qpdf.reset();
        impl->tail = std::move(*listed);
        impl->qpdf = new_qpdf(true);
        impl->qpdf->processInputSource(std::make_shared<JoinedInput>(body, impl->tail));
        if (!check_object_streams(*impl->qpdf, budget, false)) return false;
    }

    QPDF& qpdf = *impl->qpdf;
    auto doc_trailer = qpdf.getTrailer();
    // The keys of the surviving xref stream's trailer, when they still name dictionaries here.
    for (const auto& [key, og] : {std::pair{"/Root", found.root}, std::pair{"/Info", found.info}}) {
        if (!og) continue;
        auto object = qpdf.getObject(*og);
        if (object.isDictionary()) doc_trailer.replaceKey(key, object);
    }
    if (found.id) doc_trailer.replaceKey("/ID", QPDFObjectHandle::parse(*found.id));
    return complete_trailer(qpdf, body, budget, &landmarks);
}

}  // namespace

Error Document::load_recovering(View data, Budget& budget) {
    if (data.size == 0) return std::string("file vuoto");
    std::string first_error;
    Impl* impl = impl_.get();
    try {
        if (!check_xref_streams(data, budget)) throw BudgetSpent();
        impl->qpdf = new_qpdf(true);
        process(*impl->qpdf, data);
        const std::size_t start = header_offset(data);
        impl->source = View{data.data + start, data.size - start};
        if (!check_object_streams(*impl->qpdf, budget, false)) throw BudgetSpent();
        const bool from_stream = impl->qpdf->getTrailer().getKey("/Type").isNameAndEquals("/XRef");
        impl->kind = from_stream ? XrefKind::Stream : XrefKind::Table;
        if (!complete_trailer(*impl->qpdf, impl->source, budget)) {
            (void)impl->qpdf->getRoot();  // throws the library's own complaint
            throw std::runtime_error("catalogo del documento assente");
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        first_error = e.what();
    } catch (...) {
        first_error = kUnknownError;
    }
    try {
        if (!budget.spent() && rebuild(impl, data, budget)) return std::nullopt;
    } catch (...) {
    }
    impl->qpdf.reset();
    impl->tail.clear();
    return first_error;
}

namespace {

// Appends what the writer writes straight to the caller's buffer.
class Appender final : public Pipeline {
public:
    explicit Appender(Bytes& out) : Pipeline("output", nullptr), out_(out) {}
    void write(unsigned char const* data, size_t len) override { out_.insert(out_.end(), data, data + len); }
    void finish() override {}

private:
    Bytes& out_;
};

}  // namespace

namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Whether the entry at `offset` starts with "og obj" the plain way: white space, the two numbers, the
// keyword. What does not is left to the library to judge. Reads a few bytes whatever the file holds.
bool leads_to(View source, std::uint64_t offset, QPDFObjGen og) {
    if (offset >= source.size) return false;
    const std::string_view rest(reinterpret_cast<const char*>(source.data) + offset,
                                std::min<std::uint64_t>(source.size - offset, 64));
    std::size_t pos = 0;
    while (pos < rest.size() && is_pdf_space(rest[pos])) ++pos;
    const std::string expected = fmt::format("{} {} obj", og.getObj(), og.getGen());
    if (rest.substr(pos, expected.size()) != expected) return false;
    pos += expected.size();
    return pos < rest.size() ? is_pdf_delimiter(rest[pos]) : offset + pos == source.size;
}

// The text of an object's value as the library writes it, except that a reference is written as one
// and never read: the library reads every object that a dictionary names, to leave out keys whose value
// is null, and would so hold objects not yet written or need those already dropped. (A reference to a
// null object and a missing key mean the same to a reader.)
void serialize(QPDFObjectHandle value, std::string& out);

void serialize_item(QPDFObjectHandle item, std::string& out) {
    if (item.isIndirect())
        out += fmt::format("{} {} R", item.getObjGen().getObj(), item.getObjGen().getGen());
    else
        serialize(item, out);
}

void serialize(QPDFObjectHandle value, std::string& out) {
    switch (value.getTypeCode()) {
    case ::ot_dictionary:
        out += "<< ";
        for (const auto& [key, item] : value.getDictAsMap()) {
            if (!item.isIndirect() && QPDFObjectHandle(item).isNull()) continue;
            out += QPDFObjectHandle::newName(key).unparse();
            out += ' ';
            serialize_item(item, out);
            out += ' ';
        }
        out += ">>";
        break;
    case ::ot_array:
        out += "[ ";
        for (const auto& item : value.getArrayAsVector()) {
            serialize_item(item, out);
            out += ' ';
        }
        out += ']';
        break;
    default:
        out += value.unparseResolved();
    }
}

// In a recovering load the library rebuilds its table, once, the first time an entry does not lead to
// its object. The classic writer drops objects as it goes, so that must happen before it starts: an
// entry that does not plainly lead to its object is read now. After the first such read no rebuild can
// follow, so the table is taken again once.
void settle_table(QPDF& qpdf, View source) {
    auto table = qpdf.getXRefTable();
    bool retaken = false;
    for (auto it = table.begin(); it != table.end(); ++it) {
        const auto& [og, entry] = *it;
        if (entry.getType() != 1 || entry.getOffset() == 0 ||
            leads_to(source, static_cast<std::uint64_t>(entry.getOffset()), og))
            continue;
        (void)qpdf.getObject(og).getTypeCode();
        if (retaken) continue;
        retaken = true;
        const QPDFObjGen read = og;
        table = qpdf.getXRefTable();
        it = table.lower_bound(read);
        if (it == table.end()) break;
    }
}

// What the table says of one number: where the object written under it comes from.
struct Source {
    int type = 0;  // 0 none, 1 top level, 2 member of an object stream
    int generation = 0;
    int container = 0;  // type 2: the object stream
    int index = 0;      // type 2: its place there
};

std::string deflated(std::string_view text) {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(6), libdeflate_free_compressor);
    if (!compressor) throw std::bad_alloc();
    std::string out(libdeflate_zlib_compress_bound(compressor.get(), text.size()), '\0');
    out.resize(libdeflate_zlib_compress(compressor.get(), text.data(), text.size(), out.data(), out.size()));
    return out;
}

// The document written one object at a time and each object dropped once written: the library's own
// writer reads every object first and keeps them all, and renumbers them. Here object numbers stay as
// they are; the members of each object stream go into a new one under the same number, and the
// cross-reference section is new, of the document's kind (the old cross-reference streams go).
// Nothing when the document is not plain enough for it (encrypted, compressed objects in a classic
// table, numbers far beyond the count of objects): the library's writer takes those.
std::optional<Error> write_by_object(QPDF& qpdf, View source, XrefKind kind, Bytes& out, std::size_t size_hint) {
    if (qpdf.isEncrypted()) return std::nullopt;
    settle_table(qpdf, source);
    // One object per number, as a reader of the new section will have it: the highest generation.
    std::vector<Source> from;
    {
        const auto xref = qpdf.getXRefTable();
        const std::size_t count = xref.size();
        const std::size_t top = xref.empty() ? 0 : static_cast<std::size_t>(std::max(0, xref.rbegin()->first.getObj()));
        if (top > 2 * count + 1024) return std::nullopt;
        from.resize(top + 1);
        for (const auto& [og, entry] : xref) {
            if (og.getObj() <= 0) continue;  // no object can be written under such a number
            const auto n = static_cast<std::size_t>(og.getObj());
            if (entry.getType() == 1)
                from[n] = {1, og.getGen(), 0, 0};
            else if (entry.getType() == 2 && kind == XrefKind::Table)
                return std::nullopt;
            else if (entry.getType() == 2)
                from[n] = {2, og.getGen(), entry.getObjStreamNumber(), entry.getObjStreamIndex()};
        }
    }
    std::map<int, std::vector<std::pair<int, int>>> streams;  // object stream → (index, member)
    for (std::size_t n = 0; n < from.size(); ++n)
        if (from[n].type == 2) streams[from[n].container].emplace_back(from[n].index, static_cast<int>(n));
    const std::size_t highest = from.size() - 1;
    // Each new object stream keeps the number of the one it replaces; one that was not there, and the
    // cross-reference stream, take numbers after the highest.
    std::map<int, std::size_t> stream_numbers;
    std::size_t next_number = highest + 1;
    for (const auto& [container, members] : streams) {
        const bool there = container > 0 && static_cast<std::size_t>(container) <= highest &&
                           from[static_cast<std::size_t>(container)].type == 1 &&
                           from[static_cast<std::size_t>(container)].generation == 0 &&
                           qpdf.getObject(container, 0).isStreamOfType("/ObjStm");
        stream_numbers[container] = there ? static_cast<std::size_t>(container) : next_number++;
    }
    const std::size_t last = next_number - 1 + (kind == XrefKind::Stream ? 1 : 0);

    out.clear();
    // Written objects take a little more room than their text in the input (the library spaces them
    // out), and the new table 20 bytes a number. Room that is never written costs no memory, while
    // growing the buffer once the file is written would hold it twice.
    out.reserve(size_hint + size_hint / 4 + 20 * (last + 1) + 4096);
    append(out, "%PDF-" + qpdf.getPDFVersion() + "\n%\xBF\xF7\xA2\xFE\n");
    std::vector<Row> rows(last + 1);
    std::vector<bool> done(highest + 1, false);
    Bytes data;
    std::string text;
    auto write_top_level = [&](QPDFObjGen og) {
        auto object = qpdf.getObject(og);
        // The old object streams and cross-reference streams: what they held is written anew.
        if (kind == XrefKind::Stream && (object.isStreamOfType("/ObjStm") || object.isStreamOfType("/XRef"))) {
            release(qpdf, object);
            return;
        }
        rows[static_cast<std::size_t>(og.getObj())] = {1, out.size(), static_cast<std::uint64_t>(og.getGen())};
        append(out, fmt::format("{} {} obj\n", og.getObj(), og.getGen()));
        text.clear();
        if (object.isStream()) {
            data.clear();
            Appender to(data);
            object.pipeStreamData(&to, 0, qpdf_dl_none, true);
            auto dict = object.getDict();
            dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
            serialize(dict, text);
            append(out, text);
            append(out, "\nstream\n");
            out.insert(out.end(), data.begin(), data.end());
            append(out, "\nendstream\nendobj\n");
        } else {
            serialize(object, text);
            append(out, text);
            append(out, "\nendobj\n");
        }
        release(qpdf, object);
    };
    auto write_object_stream = [&](int container) {
        auto& members = streams[container];
        std::sort(members.begin(), members.end());
        const std::size_t number = stream_numbers[container];
        std::string offsets;
        std::string objects;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const int member = members[i].second;
            done[static_cast<std::size_t>(member)] = true;
            auto object = qpdf.getObject(member, 0);
            rows[static_cast<std::size_t>(member)] = {2, number, i};
            offsets += fmt::format("{} {} ", member, objects.size());
            if (object.isStream())
                objects += "null";
            else
                serialize(object, objects);
            objects += '\n';
            release(qpdf, object);
        }
        offsets.back() = '\n';
        const std::string packed = deflated(offsets + objects);
        rows[number] = {1, out.size(), 0};
        append(out, fmt::format("{} 0 obj\n<< /Type /ObjStm /N {} /First {} /Filter /FlateDecode /Length {} >>\nstream\n",
                                number, members.size(), offsets.size(), packed.size()));
        append(out, packed);
        append(out, "\nendstream\nendobj\n");
    };
    for (std::size_t n = 1; n <= highest; ++n) {
        if (done[n] || from[n].type == 0) continue;
        if (from[n].type == 1) {
            done[n] = true;
            write_top_level(QPDFObjGen(static_cast<int>(n), from[n].generation));
        } else {
            write_object_stream(from[n].container);
        }
    }

    // Free entries form a list that starts at object 0 and ends back at it.
    for (std::size_t n = last + 1, next_free = 0; n-- > 0;)
        if (rows[n].type == 0) {
            rows[n] = {0, next_free, n == 0 ? 65535u : 0u};
            next_free = n;
        }
    auto trailer = qpdf.getTrailer().shallowCopy();
    for (const char* key : {"/Prev", "/XRefStm", "/Type", "/Length", "/Filter", "/DecodeParms", "/W", "/Index"})
        trailer.removeKey(key);
    trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(static_cast<long long>(last + 1)));
    const std::size_t xref = out.size();
    if (kind == XrefKind::Table) {
        append(out, fmt::format("xref\n0 {}\n", last + 1));
        for (const Row& row : rows)
            append(out, row.type == 0 ? fmt::format("{:010} {:05} f \n", row.first, row.second)
                                      : fmt::format("{:010} {:05} n \n", row.first, row.second));
        text = "trailer\n";
        serialize(trailer, text);
        append(out, text);
    } else {
        rows[last] = {1, xref, 0};
        std::string packed;
        packed.reserve(rows.size() * 13);
        for (const Row& row : rows) put_row(packed, row);
        packed = deflated(packed);
        trailer.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
        trailer.replaceKey("/W", QPDFObjectHandle::parse("[1 8 4]"));
        trailer.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
        trailer.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(packed.size())));
        text = fmt::format("{} 0 obj\n", last);
        serialize(trailer, text);
        append(out, text + "\nstream\n");
        append(out, packed);
        append(out, "\nendstream\nendobj");
    }
    append(out, fmt::format("\nstartxref\n{}\n%%EOF\n", xref));
    return Error{};
}

}  // namespace

Error Document::write(Bytes& out, std::size_t size_hint) {
    if (!impl_->qpdf) return std::string("nessun documento caricato");
    try {
        QPDF& qpdf = *impl_->qpdf;
        return_freed_memory();  // what the load took and let go, before the copy is written
        if (auto written = write_by_object(qpdf, impl_->source, impl_->kind, out, size_hint)) return *written;
        QPDFWriter writer(qpdf);
        out.clear();
        out.reserve(size_hint);
        Appender appender(out);
        writer.setOutputPipeline(&appender);
        // A page that fell out of the page tree is still the document's.
        writer.setPreserveUnreferencedObjects(true);
        // Stream data goes out exactly as stored: nothing decoded, nothing compressed.
        writer.setCompressStreams(false);
        writer.setDecodeLevel(qpdf_dl_none);
        // The writer makes an xref stream exactly when it writes object streams.
        if (impl_->kind == XrefKind::Table) {
            writer.setObjectStreamMode(qpdf_o_disable);
        } else {
            bool has_object_streams = false;
            for (const auto& [og, entry] : qpdf.getXRefTable())
                if (entry.getType() == 2) {
                    has_object_streams = true;
                    break;
                }
            writer.setObjectStreamMode(has_object_streams ? qpdf_o_preserve : qpdf_o_generate);
        }
        writer.write();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string(kUnknownError);
    }
}

}  // namespace orvane::core::pdf::qpdf_bridge
