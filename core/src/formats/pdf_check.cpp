#include "formats/qpdf_shared.h"


#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qpdf/QPDFExc.hh>

#include "formats/pdf_content.h"
#include "formats/pdf_pictures.h"
#include "memory.h"

namespace orvane::core::pdf::qpdf_bridge {

namespace {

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

// The most that is held of one decoded page, form or image: far more than any real one takes, and
// still bounded by the input. Past it the input is treated as spending its whole budget.
std::size_t kept_limit(View data) { return (std::size_t{64} << 20) + 16 * data.size; }

// Ends the check the way a spent budget does, once a decode filled what may be held of it.
void stop_if_full(const Meter& meter, std::size_t limit, Budget& budget) {
    if (meter.kept.size() < limit) return;
    budget.work(std::numeric_limits<std::uint64_t>::max());
    throw BudgetSpent();
}

// The full names of the filters an inline image may give in short.
QPDFObjectHandle expand_filters(QPDFObjectHandle filter) {
    static const std::map<std::string, std::string> kFull = {
        {"/AHx", "/ASCIIHexDecode"}, {"/A85", "/ASCII85Decode"}, {"/LZW", "/LZWDecode"},  {"/Fl", "/FlateDecode"},
        {"/RL", "/RunLengthDecode"}, {"/CCF", "/CCITTFaxDecode"}, {"/DCT", "/DCTDecode"}};
    auto full = [&](QPDFObjectHandle name) {
        if (!name.isName()) return name;
        const auto it = kFull.find(name.getName());
        return it == kFull.end() ? name : QPDFObjectHandle::newName(it->second);
    };
    if (!filter.isArray()) return full(filter);
    auto out = QPDFObjectHandle::newArray();
    for (auto& item : filter.getArrayAsVector()) out.appendItem(full(item));
    return out;
}

// A picture's data decoded whole: through every lossless filter the library has, and JPEG and JPEG
// 2000 data through their own decoders. Gives what is wrong; what our limits stop is left to the budget.
std::optional<std::string> check_picture(QPDFObjectHandle stream, QPDF& owner, Budget& budget, std::size_t limit) {
    auto filter = stream.getDict().getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() > 0) filter = filter.getArrayItem(filter.getArrayNItems() - 1);
    const bool jpeg = filter.isNameAndEquals("/DCTDecode");
    const bool jpx = filter.isNameAndEquals("/JPXDecode");
    if (!jpeg && !jpx) {
        bool filterable = false;
        stream.pipeStreamData(nullptr, &filterable, 0, qpdf_dl_specialized, true);
        if (!filterable) return std::nullopt;  // a filter the library does not decode
        Meter meter(budget);
        if (!decode(stream, meter, false) || owner.anyWarnings()) return std::string("dati dell'immagine che non si decodificano");
        return std::nullopt;
    }
    Meter data(budget, limit, true);
    const bool decoded = decode_before_last_filter(stream, data, false);
    stop_if_full(data, limit, budget);
    if (!decoded || owner.anyWarnings()) return std::string("dati dell'immagine che non si decodificano");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.kept.data());
    return jpeg ? pictures::check_jpeg(bytes, data.kept.size(), budget) : pictures::check_jpx(bytes, data.kept.size(), budget);
}

// What the content check parses, noted while the objects are read one at a time: each page's
// content (the numbers of its streams, or of the array that lists them) and every form XObject. Only
// the object's own entries are read: what they name may be dropped already.
struct Drawn {
    std::vector<std::vector<QPDFObjGen>> pages;
    std::vector<QPDFObjGen> forms;

    void note(QPDFObjGen og, QPDFObjectHandle object) {
        const bool stream = object.isStream();
        if (!stream && !object.isDictionary()) return;
        const auto entries = (stream ? object.getDict() : object).getDictAsMap();
        auto name = [&](const char* key, const char* value) {
            const auto it = entries.find(key);
            return it != entries.end() && !it->second.isIndirect() && QPDFObjectHandle(it->second).isNameAndEquals(value);
        };
        if (stream) {
            if (name("/Subtype", "/Form")) forms.push_back(og);
            return;
        }
        if (!name("/Type", "/Page")) return;
        const auto contents = entries.find("/Contents");
        if (contents == entries.end()) return;
        std::vector<QPDFObjGen> streams;
        if (contents->second.isIndirect()) {
            streams.push_back(contents->second.getObjGen());
        } else if (QPDFObjectHandle(contents->second).isArray()) {
            for (const auto& item : QPDFObjectHandle(contents->second).getArrayAsVector())
                if (item.isIndirect()) streams.push_back(item.getObjGen());
        }
        if (!streams.empty()) pages.push_back(std::move(streams));
    }
};

// Every page's content parsed as a reader draws it, and every form XObject's, each stream once. The
// parse runs on a stream of a document of its own, whose data is replaced for each page: what the
// parser complains of is kept there. Only streams are read, and each is dropped once parsed: pages
// and resources that live in object streams would bring every other member with them. Throws the
// first fault it finds.
class ContentCheck {
public:
    ContentCheck(QPDF& qpdf, Budget& budget, std::size_t limit)
        : qpdf_(qpdf), budget_(budget), limit_(limit), scratch_(new_qpdf(false)) {
        scratch_->emptyPDF();
        holder_ = scratch_->newStream();
    }

    void check(const Drawn& drawn) {
        for (const auto& page : drawn.pages) {
            std::vector<QPDFObjectHandle> streams;
            for (const QPDFObjGen og : page) {
                if (parsed.count(og) != 0) continue;
                auto object = qpdf_.getObject(og);
                if (object.isStream()) {
                    streams.push_back(object);
                } else if (object.isArray()) {
                    for (auto& item : object.getArrayAsVector())
                        if (item.isIndirect() && item.isStream()) streams.push_back(item);
                }
            }
            parse(streams);
            if (damaged(qpdf_)) return;
        }
        for (const QPDFObjGen og : drawn.forms) {
            if (parsed.count(og) != 0) continue;
            parse({qpdf_.getObject(og)});
            if (damaged(qpdf_)) return;
        }
    }

    std::set<QPDFObjGen> parsed;  // not to be read again

private:
    // The streams checked whole as one text, as a reader joins a page's streams.
    void parse(const std::vector<QPDFObjectHandle>& streams) {
        Meter text(budget_, limit_, true);
        for (auto stream : streams) {
            if (!parsed.insert(stream.getObjGen()).second) continue;
            const bool decoded = decode(stream, text, false);
            stop_if_full(text, limit_, budget_);
            if (!decoded) throw std::runtime_error("flusso di contenuto che non si decodifica");
            text.kept.push_back('\n');
            release(qpdf_, stream);
        }
        if (damaged(qpdf_) || !budget_.work(text.kept.size())) return;
        const auto fault = content::check(text.kept, budget_, [&](const content::InlineImage& image) {
            return check_inline_image(image);
        });
        if (fault) throw std::runtime_error(*fault);
    }

    // An inline image's data decoded through its filters on a stream of the scratch document, and a
    // JPEG one decoded as a picture.
    std::optional<std::string> check_inline_image(const content::InlineImage& image) {
        QPDFObjectHandle dict;
        try {
            dict = QPDFObjectHandle::parse("<<" + std::string(image.dict) + ">>", "inline image");
        } catch (const std::exception&) {
            return std::string("dizionario di un'immagine in linea illeggibile");
        }
        if (!dict.isDictionary()) return std::string("dizionario di un'immagine in linea illeggibile");
        auto filter = expand_filters(dict.hasKey("/F") ? dict.getKey("/F") : dict.getKey("/Filter"));
        auto parms = dict.hasKey("/DP") ? dict.getKey("/DP") : dict.getKey("/DecodeParms");
        holder_.replaceStreamData(std::string(image.data), filter, parms);
        return check_picture(holder_, *scratch_, budget_, limit_);
    }

    QPDF& qpdf_;
    Budget& budget_;
    std::size_t limit_;
    std::unique_ptr<QPDF> scratch_;
    QPDFObjectHandle holder_;
};

// Every object of the table in order of number, except that the other members of an object stream come
// right after the first of them: the library parses all of a stream's members when one is read, and
// holds each until it is dropped. By number alone, a document whose streams each hold numbers far
// apart (TeX writes them so) would have most of its objects parsed and held at once.
std::vector<QPDFObjGen> reading_order(QPDF& qpdf) {
    const auto table = qpdf.getXRefTable();
    std::map<int, std::vector<QPDFObjGen>> members;
    for (const auto& [og, entry] : table)
        if (entry.getType() == 2) members[entry.getObjStreamNumber()].push_back(og);
    std::vector<QPDFObjGen> order;
    order.reserve(table.size());
    for (const auto& [og, entry] : table) {
        if (entry.getType() != 2) {
            order.push_back(og);
            continue;
        }
        const auto stream = members.find(entry.getObjStreamNumber());
        if (stream == members.end()) continue;  // taken with the first member read
        order.insert(order.end(), stream->second.begin(), stream->second.end());
        members.erase(stream);
    }
    return order;
}

// A document that needs a password, checked on what the library reads without it: its cross-reference
// data, its trailer with an encryption dictionary, every object outside object streams (strings and
// stream data stay encrypted, and so does every object stream), and the page tree when it lies wholly
// outside object streams.
Error check_without_password(View data) {
    const std::size_t start = header_offset(data);
    const View body{data.data + start, data.size - start};
    const std::vector<std::size_t> hidden = encrypt_keys(body);
    auto load = [&] {
        auto qpdf = new_qpdf(false);
        qpdf->processInputSource(std::make_shared<JoinedInput>(body, std::string_view(), &hidden));
        return qpdf;
    };
    auto qpdf = load();
    auto trailer = qpdf->getTrailer();
    if (!trailer.getKey(std::string(kHiddenEncryptKey)).isDictionary())
        return std::string("dizionario di cifratura assente");
    std::vector<QPDFObjGen> listed;
    bool in_object_streams = false;
    for (const auto& [og, entry] : qpdf->getXRefTable()) {
        if (entry.getType() == 1) listed.push_back(og);
        in_object_streams = in_object_streams || entry.getType() == 2;
    }
    PageTree tree;
    if (!in_object_streams) {
        auto root = trailer.getKey("/Root");
        if (!root.isDictionary())
            return std::string("catalogo del documento assente");
        if (auto pages = root.getKey("/Pages"); pages.isIndirect())
            tree.root = pages.getObjGen();
        else
            tree.plain = false;
    }
    for (const QPDFObjGen og : listed) {
        if (damaged(*qpdf)) break;
        auto object = qpdf->getObject(og);
        tree.note(og, object);
        release(*qpdf, object);
    }
    if (!damaged(*qpdf) && !in_object_streams) {
        if (tree.plain) {
            tree.walk();
        } else {
            auto walker = load();
            walk_pages(*walker);
            if (damaged(*walker)) return first_damage(*walker);
        }
    }
    if (damaged(*qpdf)) return first_damage(*qpdf);
    return std::nullopt;
}

}  // namespace

Error check_strict(View data, Budget& budget, bool* needs_password) {
    if (data.size == 0) return Fault{FaultKind::Structure, "file vuoto"};
    // Until the document's structure has been read whole, a fault is the structure's.
    FaultKind phase = FaultKind::Structure;
    auto fault = [&](std::string text) -> Error {
        if (budget.spent()) return Fault{FaultKind::Structure, BudgetSpent().what()};
        return Fault{phase, std::move(text)};
    };
    try {
        if (!check_xref_streams(data, budget)) return fault(BudgetSpent().what());
        auto qpdf = new_qpdf(false);
        try {
            process(*qpdf, data);
        } catch (const QPDFExc& e) {
            // The library tells a wrong password apart from damage only once the cross-reference data and
            // the trailer have been read without fault.
            if (e.getErrorCode() != qpdf_e_password) throw;
            if (needs_password) *needs_password = true;
            return check_without_password(data);
        }
        std::set<QPDFObjGen> decoded;
        std::vector<QPDFObjGen> streams;
        Drawn drawn;
        if (!check_object_streams(*qpdf, budget, true, &decoded)) {
            if (!damaged(*qpdf)) return fault("flusso di oggetti che non si decodifica");
        } else {
            PageTree tree;
            if (auto pages = qpdf->getRoot().getKey("/Pages"); pages.isIndirect())
                tree.root = pages.getObjGen();
            else
                tree.plain = false;
            // Each object read, noted and dropped: only whether it reads matters. Nothing is rebuilt in a
            // strict load, so the table does not change meanwhile.
            for (const QPDFObjGen og : reading_order(*qpdf)) {
                if (damaged(*qpdf)) break;
                auto object = qpdf->getObject(og);
                if (object.isStream() && decoded.count(og) == 0) streams.push_back(og);
                tree.note(og, object);
                drawn.note(og, object);
                release(*qpdf, object);
            }
            if (!damaged(*qpdf)) {
                if (tree.plain) {
                    tree.walk();
                } else {
                    auto walker = new_qpdf(false);
                    process(*walker, data);
                    walk_pages(*walker);
                    if (damaged(*walker)) return fault(first_damage(*walker));
                }
            }
        }
        // Page contents parsed and streams decoded in a second load: a stream's filters may name
        // objects dropped above. Only pages, page tree nodes and streams are dropped there, and what
        // their filters name is small.
        if (!damaged(*qpdf) && !budget.spent() && !streams.empty()) {
            phase = FaultKind::Content;
            qpdf.reset();
            return_freed_memory();
            qpdf = new_qpdf(false);
            process(*qpdf, data);
            ContentCheck contents(*qpdf, budget, kept_limit(data));
            contents.check(drawn);
            for (const QPDFObjGen og : streams) {
                if (damaged(*qpdf) || budget.spent()) break;
                if (contents.parsed.count(og) != 0) continue;
                auto object = qpdf->getObject(og);
                Meter meter(budget);
                if (object.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
                    if (auto fault = check_picture(object, *qpdf, budget, kept_limit(data)); fault && !budget.spent())
                        throw std::runtime_error(*fault);
                } else {
                    decode(object, meter, false);
                }
                release(*qpdf, object);
            }
        }
        if (budget.spent()) return fault(BudgetSpent().what());
        if (damaged(*qpdf)) return fault(first_damage(*qpdf));
        return std::nullopt;
    } catch (...) {
        return fault(current_error());
    }
}

}  // namespace orvane::core::pdf::qpdf_bridge
