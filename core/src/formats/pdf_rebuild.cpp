#include "formats/pdf_rebuild.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>

namespace orvane::core::pdf::qpdf_bridge {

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


namespace {

// What a scan of a document whose own trailer was lost finds.
struct Survey {
    std::map<int, Row> rows;  // one per object number
    bool has_object_streams = false;
    bool saw_xref_stream = false;
    // From the last xref stream that survives: the keys of the trailer it carried.
    std::optional<QPDFObjGen> root;
    std::optional<QPDFObjGen> info;
    std::optional<std::string> id;
    // The encryption dictionary that an xref stream names, under either name (see kHiddenEncryptKey).
    std::optional<QPDFObjGen> encrypt;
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
                for (const std::string_view key : {kEncryptKey, kHiddenEncryptKey})
                    if (auto encrypt = dict.getKey(std::string(key)); encrypt.isIndirect())
                        result.encrypt = encrypt.getObjGen();
            }
        } catch (const std::exception&) {
            // A damaged object is simply not a source of structure.
        }
    }
    return result;
}

// A cross-reference stream listing every entry of the survey, with its startxref: what follows `body`.
// `keys`: more of the trailer, as text.
std::optional<std::string> xref_stream_after(View body, const Survey& found, std::string_view keys) {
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

    head += fmt::format("<< /Type /XRef /Size {} /Index [{}] /W [1 8 4] /Length {} {}>>\nstream\n", self + 1, index,
                        rows.size(), keys);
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
            meter.limit = kWholeStreamLimit;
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

}  // namespace

bool complete_trailer(QPDF& qpdf, View source, Budget& budget, const Landmarks* landmarks) {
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

namespace {

// Whether the file holds an encryption dictionary: its key is then lost with the trailer that named it.
bool holds_encryption_dictionary(QPDF& qpdf, const Landmarks& landmarks) {
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        if (entry.getType() != 1 || !landmarks.may_name(entry.getOffset(), "/Standard")) continue;
        try {
            auto object = qpdf.getObject(og);
            if (object.isDictionary() && object.getKey("/Filter").isNameAndEquals("/Standard") &&
                object.hasKey("/O") && object.hasKey("/U"))
                return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace

// qpdf reconstructs a damaged cross-reference table only when some trailer dictionary survives, and it
// never looks inside object streams while doing so. A stream-kind file that lost its xref stream, or
// any file cut before its trailer, gets here: give the library an empty trailer to find, list the
// members of the object streams it sees in an xref stream of our own, and point /Root at the catalog.
// An encrypted document keeps its key where an xref stream's dictionary still names it; without the
// password only what lies outside object streams can be found. Fills `impl`; false when nothing
// usable was found; throws a Fault when the key was lost.
bool rebuild(Document::Impl* impl, View data, Budget& budget) {
    const std::size_t start = header_offset(data);
    const View body{data.data + start, data.size - start};
    // Read first as if nothing were encrypted: an encryption dictionary found on the way is put back
    // below, and an encrypted object stream simply yields no members until then.
    impl->hidden = encrypt_keys(body);
    auto load = [&](std::string tail, bool hide) {
        impl->qpdf.reset();
        impl->tail = std::move(tail);
        impl->qpdf = new_qpdf(true);
        impl->qpdf->processInputSource(std::make_shared<JoinedInput>(body, impl->tail, hide ? &impl->hidden : nullptr));
    };
    impl->source = body;
    load("\ntrailer\n<< >>\n", true);
    if (!check_object_streams(*impl->qpdf, budget, false)) return false;
    const Landmarks landmarks(body, {"/ObjStm", "/XRef", "/Catalog", "/Standard"});
    Survey found = survey(*impl->qpdf, landmarks, budget);
    if (budget.spent()) return false;

    // The document's key: its encryption dictionary and its /ID, from an xref stream that survives.
    std::string keys;
    if (found.encrypt && found.id) {
        keys = fmt::format("/Encrypt {} {} R /ID {} ", found.encrypt->getObj(), found.encrypt->getGen(), *found.id);
        try {
            load("\ntrailer\n<< " + keys + ">>\n", false);
            // Readable without a password: what the object streams hold can now be listed.
            if (!check_object_streams(*impl->qpdf, budget, false)) return false;
            const Survey first = found;
            found = survey(*impl->qpdf, landmarks, budget);
            found.encrypt = first.encrypt;
            found.id = first.id;
            if (budget.spent()) return false;
        } catch (const QPDFExc& e) {
            if (e.getErrorCode() != qpdf_e_password) throw;
            impl->without_password = true;
            keys = fmt::format("{} {} {} R /ID {} ", kHiddenEncryptKey, found.encrypt->getObj(),
                               found.encrypt->getGen(), *found.id);
            load("\ntrailer\n<< " + keys + ">>\n", true);
        }
    } else if (holds_encryption_dictionary(*impl->qpdf, landmarks)) {
        throw Fault(FaultKind::KeyLost, "chiave del documento persa");
    }
    impl->kind = found.saw_xref_stream || found.has_object_streams ? XrefKind::Stream : XrefKind::Table;

    if (found.has_object_streams) {
        auto listed = xref_stream_after(body, found, keys);
        if (!listed) return false;
        load(std::move(*listed), impl->without_password);
        if (!impl->without_password && !check_object_streams(*impl->qpdf, budget, false)) return false;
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

}  // namespace orvane::core::pdf::qpdf_bridge
