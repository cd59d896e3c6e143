#include "formats/qpdf_shared.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <qpdf/QPDFCryptoImpl.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFCryptoProvider.hh>
#include <qpdf/QPDFWriter.hh>

#include "memory.h"

namespace orvane::core::pdf::qpdf_bridge {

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

// Whether the object at `offset` is written in the file as null, or empty: otherwise the library read
// it as null because it could not read it, and what it held is lost.
bool written_as_null(View source, std::uint64_t offset, QPDFObjGen og) {
    if (!leads_to(source, offset, og)) return false;
    const std::string_view rest(reinterpret_cast<const char*>(source.data) + offset,
                                std::min<std::uint64_t>(source.size - offset, 128));
    std::size_t pos = rest.find("obj") + 3;
    while (pos < rest.size() && is_pdf_space(rest[pos])) ++pos;
    const std::string_view value = rest.substr(pos);
    return value.substr(0, 4) == "null" || value.substr(0, 6) == "endobj";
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

// The objects whose text did not end where it should: what the library read there came from damaged
// bytes, not the object the file held. Known from the library's warnings, which are left in place.
std::vector<int> misread_objects(QPDF& qpdf) {
    std::vector<int> found;
    auto warnings = qpdf.getWarnings();
    for (const QPDFExc& warning : warnings) {
        qpdf.warn(warning);
        int number = 0;
        int generation = 0;
        if (warning.getMessageDetail() == "expected endobj" &&
            std::sscanf(warning.getObject().c_str(), "object %d %d", &number, &generation) == 2 && number > 0)
            found.push_back(number);
    }
    return found;
}

// What the table says of one number: where the object written under it comes from.
struct Source {
    int type = 0;  // 0 none, 1 top level, 2 member of an object stream
    int generation = 0;
    int container = 0;  // type 2: the object stream
    int index = 0;      // type 2: its place there
    std::uint64_t offset = 0;  // type 1: where it starts
};

// The text of an object's value as the library writes it, except that a reference is written as one
// and never read: the library reads every object that a dictionary names, to leave out keys whose value
// is null, and would so hold objects not yet written or need those already dropped. (A reference to a
// null object and a missing key mean the same to a reader.) A reference to an object that the copy does
// not hold (a free or unused number, another generation) is written as null, as a reader must take it,
// and counted.
class Serializer {
public:
    explicit Serializer(const std::vector<Source>& from) : from_(from), references_(from.size(), 0) {}

    void write(QPDFObjectHandle value, std::string& out) {
        switch (value.getTypeCode()) {
        case ::ot_dictionary:
            out += "<< ";
            for (const auto& [key, item] : value.getDictAsMap()) {
                if (!item.isIndirect() && QPDFObjectHandle(item).isNull()) continue;
                if (item.isIndirect() && !held(item.getObjGen())) {
                    ++missing;
                    continue;
                }
                out += QPDFObjectHandle::newName(key).unparse();
                out += ' ';
                write_item(item, out);
                out += ' ';
            }
            out += ">>";
            break;
        case ::ot_array:
            out += "[ ";
            for (const auto& item : value.getArrayAsVector()) {
                write_item(item, out);
                out += ' ';
            }
            out += ']';
            break;
        default:
            out += value.unparseResolved();
        }
    }

    std::size_t missing = 0;  // references written as null

    // Counts the references already written to the object under `number` as missing: the library could
    // not read it. Those written after are counted as they are written.
    void lost(std::size_t number) {
        missing += references_[number];
        references_[number] = 0;
        if (lost_.size() < from_.size()) lost_.resize(from_.size(), false);
        lost_[number] = true;
    }

private:
    bool held(QPDFObjGen og) const {
        const auto n = static_cast<std::size_t>(og.getObj());
        return og.getObj() > 0 && n < from_.size() && from_[n].type != 0 && from_[n].generation == og.getGen();
    }

    void write_item(QPDFObjectHandle item, std::string& out) {
        if (!item.isIndirect()) {
            write(item, out);
        } else if (held(item.getObjGen())) {
            const auto n = static_cast<std::size_t>(item.getObjGen().getObj());
            if (!lost_.empty() && lost_[n])
                ++missing;
            else
                ++references_[n];
            out += fmt::format("{} {} R", item.getObjGen().getObj(), item.getObjGen().getGen());
        } else {
            ++missing;
            out += "null";
        }
    }

    const std::vector<Source>& from_;
    std::vector<std::size_t> references_;  // by number: references written so far
    std::vector<bool> lost_;               // by number: read as null, though the file held more
};

// A file identifier for a copy whose input kept none: a digest of the copy's body, as the library's
// writer makes it when asked for one that does not change from run to run.
QPDFObjectHandle new_id(const Bytes& body) {
    auto md5 = QPDFCryptoProvider::getImpl();
    md5->MD5_init();
    md5->MD5_update(body.data(), body.size());
    md5->MD5_finalize();
    QPDFCryptoImpl::MD5_Digest digest;
    md5->MD5_digest(digest);
    auto half = QPDFObjectHandle::newString(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    auto id = QPDFObjectHandle::newArray();
    id.appendItem(half);
    id.appendItem(half);
    return id;
}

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
// A document read without its password (`encrypted`) keeps its object streams as they are, encrypted,
// with its members where they were.
std::optional<Error> write_by_object(QPDF& qpdf, View source, XrefKind kind, bool encrypted, Bytes& out,
                                     std::size_t size_hint, std::size_t& missing) {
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
                from[n] = {1, og.getGen(), 0, 0, static_cast<std::uint64_t>(std::max<qpdf_offset_t>(0, entry.getOffset()))};
            else if (entry.getType() == 2 && kind == XrefKind::Table)
                return std::nullopt;
            else if (entry.getType() == 2)
                from[n] = {2, og.getGen(), entry.getObjStreamNumber(), entry.getObjStreamIndex(), 0};
        }
    }
    Serializer serializer(from);
    std::map<int, std::vector<std::pair<int, int>>> streams;  // object stream → (index, member)
    std::set<int> containers;  // encrypted: the object streams whose members are known
    for (std::size_t n = 0; n < from.size(); ++n) {
        if (from[n].type != 2) continue;
        if (encrypted)
            containers.insert(from[n].container);
        else
            streams[from[n].container].emplace_back(from[n].index, static_cast<int>(n));
    }
    // Kept, or the trailer would lose the key that names it.
    std::optional<QPDFObjGen> key;
    if (auto dict = qpdf.getTrailer().getKey(std::string(kHiddenEncryptKey)); encrypted && dict.isIndirect())
        key = dict.getObjGen();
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
        if (kind == XrefKind::Stream && ((!encrypted && object.isStreamOfType("/ObjStm")) || object.isStreamOfType("/XRef"))) {
            release(qpdf, object);
            return;
        }
        const auto n = static_cast<std::size_t>(og.getObj());
        if (object.isNull() && !written_as_null(source, from[n].offset, og)) serializer.lost(n);
        rows[n] = {1, out.size(), static_cast<std::uint64_t>(og.getGen())};
        append(out, fmt::format("{} {} obj\n", og.getObj(), og.getGen()));
        text.clear();
        if (object.isStream()) {
            data.clear();
            Appender to(data);
            object.pipeStreamData(&to, 0, qpdf_dl_none, true);
            auto dict = object.getDict();
            dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
            serializer.write(dict, text);
            append(out, text);
            append(out, "\nstream\n");
            out.insert(out.end(), data.begin(), data.end());
            append(out, "\nendstream\nendobj\n");
        } else {
            serializer.write(object, text);
            append(out, text);
            append(out, "\nendobj\n");
        }
        if (og != key) release(qpdf, object);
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
                serializer.write(object, objects);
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
        if (from[n].type == 2 && encrypted) {
            const auto container = static_cast<std::size_t>(from[n].container);
            if (container <= highest && from[container].type == 1 && from[container].generation == 0)
                rows[n] = {2, container, static_cast<std::uint64_t>(from[n].index)};
        } else if (from[n].type == 1) {
            // The members of an encrypted object stream that no table lists cannot be found without the
            // password.
            const QPDFObjGen og(static_cast<int>(n), from[n].generation);
            if (encrypted && qpdf.getObject(og).isStreamOfType("/ObjStm") && containers.count(static_cast<int>(n)) == 0)
                return Fault(FaultKind::NeedsPassword, "oggetti compressi cifrati");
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
    if (!trailer.getKey("/ID").isArray()) trailer.replaceKey("/ID", new_id(out));
    if (encrypted) {
        trailer.replaceKey(std::string(kEncryptKey), trailer.getKey(std::string(kHiddenEncryptKey)));
        trailer.removeKey(std::string(kHiddenEncryptKey));
    }
    const std::size_t xref = out.size();
    if (kind == XrefKind::Table) {
        append(out, fmt::format("xref\n0 {}\n", last + 1));
        for (const Row& row : rows)
            append(out, row.type == 0 ? fmt::format("{:010} {:05} f \n", row.first, row.second)
                                      : fmt::format("{:010} {:05} n \n", row.first, row.second));
        text = "trailer\n";
        serializer.write(trailer, text);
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
        serializer.write(trailer, text);
        append(out, text + "\nstream\n");
        append(out, packed);
        append(out, "\nendstream\nendobj");
    }
    append(out, fmt::format("\nstartxref\n{}\n%%EOF\n", xref));
    for (const int number : misread_objects(qpdf))
        if (static_cast<std::size_t>(number) < from.size()) serializer.lost(static_cast<std::size_t>(number));
    missing = serializer.missing;
    return Error{};
}

// For the library's writer, which drops what it cannot keep without a word: the references of the
// document to objects it does not hold or could not read. Reads every object, as that writer does.
std::size_t unkept_references(QPDF& qpdf, View source) {
    const auto xref = qpdf.getXRefTable();
    std::set<QPDFObjGen> lost;
    for (const auto& [og, entry] : xref)
        if (entry.getType() == 1 && qpdf.getObject(og).isNull() &&
            !written_as_null(source, static_cast<std::uint64_t>(std::max<qpdf_offset_t>(0, entry.getOffset())), og))
            lost.insert(og);
    const auto misread = misread_objects(qpdf);
    const std::set<int> numbers(misread.begin(), misread.end());
    for (const auto& [og, entry] : xref)
        if (numbers.count(og.getObj()) != 0) lost.insert(og);
    std::size_t missing = 0;
    std::vector<QPDFObjectHandle> pending{qpdf.getTrailer()};
    for (const auto& [og, entry] : xref) {
        auto object = qpdf.getObject(og);
        pending.push_back(object.isStream() ? object.getDict() : object);
    }
    while (!pending.empty()) {
        auto value = pending.back();
        pending.pop_back();
        std::vector<QPDFObjectHandle> items;
        if (value.isDictionary())
            for (const auto& [key, item] : value.getDictAsMap()) items.push_back(item);
        else if (value.isArray())
            items = value.getArrayAsVector();
        for (const auto& item : items) {
            if (!item.isIndirect())
                pending.push_back(item);
            else if (xref.count(item.getObjGen()) == 0 || lost.count(item.getObjGen()) != 0)
                ++missing;
        }
    }
    return missing;
}

}  // namespace

Error Document::write(Bytes& out, std::size_t size_hint) {
    if (!impl_->qpdf) return std::string("nessun documento caricato");
    try {
        QPDF& qpdf = *impl_->qpdf;
        return_freed_memory();  // what the load took and let go, before the copy is written
        if (auto written = write_by_object(qpdf, impl_->source, impl_->kind, impl_->without_password, out, size_hint,
                                           impl_->missing))
            return *written;
        // The library's writer needs the password to write an encrypted document.
        if (impl_->without_password) return Fault(FaultKind::NeedsPassword, "struttura non riscrivibile senza la password");
        // An old cross-reference stream is no object of the document, and one that was damaged would
        // be copied as it is.
        for (const auto& [og, entry] : qpdf.getXRefTable())
            if (entry.getType() == 1 && qpdf.getObject(og).isStreamOfType("/XRef"))
                qpdf.replaceObject(og, QPDFObjectHandle::newNull());
        impl_->missing = unkept_references(qpdf, impl_->source);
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
    } catch (...) {
        return current_error();
    }
}

}  // namespace orvane::core::pdf::qpdf_bridge
