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
    // Cross-reference streams whose /Type was damaged: no object of the document, to be dropped.
    std::vector<QPDFObjGen> untyped_xref_streams;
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

// A cross-reference stream, also one whose /Type was damaged: its entries still say what it is.
bool is_xref_stream(QPDFObjectHandle object) {
    if (!object.isStream()) return false;
    if (object.isStreamOfType("/XRef")) return true;
    auto dict = object.getDict();
    return !dict.getKey("/Type").isNameAndEquals("/ObjStm") && dict.getKey("/W").isArray() &&
           dict.getKey("/Size").isInteger();
}

// The members of object streams that a cross-reference stream lists: without the password they can
// be found nowhere else, as the object streams themselves are encrypted (cross-reference streams
// never are).
void add_listed_members(Survey& survey, QPDFObjectHandle stream, Budget& budget) {
    auto dict = stream.getDict();
    auto w = dict.getKey("/W");
    if (w.getArrayNItems() != 3) return;
    std::size_t widths[3];
    std::size_t row_size = 0;
    for (int i = 0; i < 3; ++i) {
        auto item = w.getArrayItem(i);
        if (!item.isInteger() || item.getIntValue() < 0 || item.getIntValue() > 8) return;
        widths[i] = static_cast<std::size_t>(item.getIntValue());
        row_size += widths[i];
    }
    if (row_size == 0 || widths[1] == 0) return;
    std::vector<std::pair<long long, long long>> sections;
    if (auto index = dict.getKey("/Index"); index.isArray()) {
        for (int i = 0; i + 1 < index.getArrayNItems(); i += 2) {
            auto first = index.getArrayItem(i);
            auto count = index.getArrayItem(i + 1);
            if (!first.isInteger() || !count.isInteger()) return;
            sections.emplace_back(first.getIntValue(), count.getIntValue());
        }
    } else {
        sections.emplace_back(0, dict.getKey("/Size").getIntValue());
    }
    Meter rows(budget, static_cast<std::size_t>(kWholeStreamLimit));
    rows.limit = kWholeStreamLimit;
    if (!decode(stream, rows, true)) return;
    const std::string_view data = rows.kept;
    std::size_t pos = 0;
    auto field = [&](std::size_t width) {
        unsigned long long value = 0;
        for (std::size_t k = 0; k < width; ++k) value = (value << 8) | static_cast<unsigned char>(data[pos++]);
        return value;
    };
    for (const auto& [first, count] : sections) {
        if (first < 0 || count < 0) return;
        for (long long k = 0; k < count && pos + row_size <= data.size(); ++k) {
            const unsigned long long type = widths[0] == 0 ? 1 : field(widths[0]);
            const unsigned long long container = field(widths[1]);
            const unsigned long long index = field(widths[2]);
            const long long number = first + k;
            if (number >= INT_MAX) return;
            if (number <= 0 || type != 2 || container == 0 || container >= INT_MAX) continue;
            if (survey.rows.emplace(static_cast<int>(number), Row{2, container, index}).second)
                survey.has_object_streams = true;
        }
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
        if (!landmarks.may_name(offset, "/ObjStm") && !landmarks.may_name(offset, "/XRef") &&
            !landmarks.may_name(offset, "/W"))
            continue;
        try {
            auto object = qpdf.getObject(og);
            if (object.isStreamOfType("/ObjStm")) {
                add_members(result, og.getObj(), object, budget);
            } else if (is_xref_stream(object)) {
                result.saw_xref_stream = true;
                if (!object.isStreamOfType("/XRef")) result.untyped_xref_streams.push_back(og);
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
    // After the object streams' own lists, which a later update of the file may have changed.
    for (const auto& [og, offset] : top_level) {
        if (!landmarks.may_name(offset, "/W")) continue;
        try {
            if (auto object = qpdf.getObject(og); is_xref_stream(object)) add_listed_members(result, object, budget);
        } catch (const std::exception&) {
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

struct EncryptionDictionary {
    QPDFObjGen og;
    // Revisions before 5 mix the first /ID string into the key: without it the key is lost.
    bool needs_id;
};

// The encryption dictionary that the file holds, an ordinary object found by its entries.
std::optional<EncryptionDictionary> find_encryption_dictionary(QPDF& qpdf, const Landmarks& landmarks) {
    std::optional<EncryptionDictionary> found;
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        if (entry.getType() != 1 || !landmarks.may_name(entry.getOffset(), "/Standard")) continue;
        try {
            auto object = qpdf.getObject(og);
            if (object.isDictionary() && object.getKey("/Filter").isNameAndEquals("/Standard") &&
                object.hasKey("/O") && object.hasKey("/U")) {
                auto revision = object.getKey("/R");
                found = EncryptionDictionary{og, !(revision.isInteger() && revision.getIntValue() >= 5)};
            }
        } catch (const std::exception&) {
        }
    }
    return found;
}

// A document whose encryption dictionary was lost with the end of the file: its streams no longer
// decode. A few streams with one Flate filter are tried, from the start of their data.
bool streams_look_encrypted(QPDF& qpdf, const Landmarks& landmarks, Budget& budget) {
    constexpr int kSamples = 8;
    constexpr std::size_t kEnough = 64;  // decoded bytes that random data never yields
    int tried = 0;
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        if (entry.getType() != 1 || !landmarks.may_name(entry.getOffset(), "/FlateDecode")) continue;
        try {
            auto object = qpdf.getObject(og);
            if (!object.isStream() || is_xref_stream(object) ||
                !object.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"))
                continue;
            Meter start(budget, kEnough, true);
            if (decode(object, start, true) || start.kept.size() == kEnough) return false;
        } catch (const std::exception&) {
            continue;
        }
        if (budget.spent()) return false;
        if (++tried == kSamples) break;
    }
    return tried >= 2;
}

}  // namespace

// qpdf reconstructs a damaged cross-reference table only when some trailer dictionary survives, and it
// never looks inside object streams while doing so. A stream-kind file that lost its xref stream, or
// any file cut before its trailer, gets here: give the library an empty trailer to find, list the
// members of the object streams it sees in an xref stream of our own, and point /Root at the catalog.
// An encrypted document keeps its key where an xref stream's dictionary still names it, or where its
// encryption dictionary survives and its key needs no /ID; without the password the members of its
// object streams are found only where a cross-reference stream lists them. Fills `impl`; false when nothing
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
    const Landmarks landmarks(body, {"/ObjStm", "/XRef", "/W", "/Catalog", "/Standard", "/FlateDecode"});
    Survey found = survey(*impl->qpdf, landmarks, budget);
    if (budget.spent()) return false;

    // The document's key: its encryption dictionary and its /ID, from an xref stream that survives, or
    // the dictionary found in the file, whose key needs no /ID from revision 5 on.
    std::string keys;
    bool needs_id = true;
    if (!found.encrypt) {
        if (const auto dictionary = find_encryption_dictionary(*impl->qpdf, landmarks)) {
            found.encrypt = dictionary->og;
            needs_id = dictionary->needs_id;
        } else if (streams_look_encrypted(*impl->qpdf, landmarks, budget)) {
            throw Fault(FaultKind::KeyLost, "dizionario di cifratura perso");
        }
        if (budget.spent()) return false;
    }
    if (found.encrypt && !found.id && needs_id) throw Fault(FaultKind::KeyLost, "chiave del documento persa");
    if (found.encrypt) {
        const std::string id = found.id ? "/ID " + *found.id + " " : std::string();
        keys = fmt::format("/Encrypt {} {} R {}", found.encrypt->getObj(), found.encrypt->getGen(), id);
        try {
            load("\ntrailer\n<< " + keys + ">>\n", false);
            // Readable without a password: what the object streams hold can now be listed.
            if (!check_object_streams(*impl->qpdf, budget, false)) return false;
            const Survey first = found;
            found = survey(*impl->qpdf, landmarks, budget);
            found.encrypt = first.encrypt;
            found.id = first.id;
            // What only the cross-reference streams listed, read before the document could be decrypted.
            for (const auto& [number, row] : first.rows)
                if (row.type == 2 && found.rows.emplace(number, row).second) found.has_object_streams = true;
            if (budget.spent()) return false;
        } catch (const QPDFExc& e) {
            if (e.getErrorCode() != qpdf_e_password) throw;
            impl->without_password = true;
            keys = fmt::format("{} {} {} R {}", kHiddenEncryptKey, found.encrypt->getObj(), found.encrypt->getGen(), id);
            load("\ntrailer\n<< " + keys + ">>\n", true);
        }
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
    // The writer leaves out the cross-reference streams it knows by their /Type.
    for (const QPDFObjGen og : found.untyped_xref_streams) qpdf.replaceObject(og, QPDFObjectHandle::newNull());
    return complete_trailer(qpdf, body, budget, &landmarks);
}

}  // namespace orvane::core::pdf::qpdf_bridge
