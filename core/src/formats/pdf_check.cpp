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

#include "formats/jpeg_header.h"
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

// The names that a content stream draws with "Do".
class DrawnNames final : public QPDFObjectHandle::ParserCallbacks {
public:
    void handleObject(QPDFObjectHandle object, size_t, size_t) override {
        if (object.isOperator() && object.getOperatorValue() == "Do" && !last_name_.empty())
            names.insert(last_name_);
        last_name_ = object.isName() ? object.getName() : std::string();
    }
    void handleEOF() override {}

    std::set<std::string> names;

private:
    std::string last_name_;
};

// Every page's content parsed as a reader draws it, and the content of the form XObjects it draws,
// each stream once. The parse runs on a stream of a document of its own, whose data is replaced for
// each page: what the parser complains of is kept there. Throws the first fault it finds.
class ContentCheck {
public:
    ContentCheck(QPDF& qpdf, Budget& budget) : qpdf_(qpdf), budget_(budget), scratch_(new_qpdf(false)) {
        scratch_->emptyPDF();
        holder_ = scratch_->newStream();
    }

    // Each page and page tree node is dropped once walked, and each stream once parsed: `parsed` lists
    // the streams, not to be read again.
    void walk_pages() {
        struct Node {
            QPDFObjectHandle object;
            QPDFObjectHandle resources;  // inherited from the nodes above
        };
        std::vector<Node> stack{{qpdf_.getRoot().getKey("/Pages"), QPDFObjectHandle::newNull()}};
        std::set<QPDFObjGen> visited;
        while (!stack.empty()) {
            Node node = std::move(stack.back());
            stack.pop_back();
            if (node.object.isIndirect() && !visited.insert(node.object.getObjGen()).second) continue;
            if (!node.object.isDictionary()) continue;
            auto own = node.object.getKey("/Resources");
            auto resources = own.isDictionary() ? own : node.resources;
            auto kids = node.object.getKey("/Kids");
            if (kids.isArray()) {
                for (int i = kids.getArrayNItems(); i-- > 0;) stack.push_back({kids.getArrayItem(i), resources});
            } else {
                draw(node.object.getKey("/Contents"), resources);
            }
            if (node.object.isIndirect()) release(qpdf_, node.object);
            if (qpdf_.anyWarnings()) return;
        }
    }

    std::set<QPDFObjGen> parsed;

private:
    // Parses `contents` (a stream or an array of them), then the forms it draws, and theirs.
    void draw(QPDFObjectHandle contents, QPDFObjectHandle resources) {
        std::vector<std::pair<std::set<std::string>, QPDFObjectHandle>> pending{{parse(contents), resources}};
        while (!pending.empty()) {
            auto [names, where] = std::move(pending.back());
            pending.pop_back();
            auto xobjects = where.isDictionary() ? where.getKey("/XObject") : QPDFObjectHandle::newNull();
            if (!xobjects.isDictionary()) continue;
            for (const auto& name : names) {
                auto form = xobjects.getKey(name);
                if (!form.isIndirect() || parsed.count(form.getObjGen()) != 0) continue;
                if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
                auto own = form.getDict().getKey("/Resources");
                pending.emplace_back(parse(form), own.isDictionary() ? own : where);
            }
        }
    }

    // The names drawn by the content, parsed whole as one text, as a reader joins a page's streams.
    std::set<std::string> parse(QPDFObjectHandle contents) {
        std::vector<QPDFObjectHandle> streams;
        if (contents.isStream()) {
            streams.push_back(contents);
        } else if (contents.isArray()) {
            for (auto& item : contents.getArrayAsVector())
                if (item.isStream()) streams.push_back(item);
        }
        Meter text(budget_, std::numeric_limits<std::size_t>::max());
        for (auto& stream : streams) {
            if (!stream.isIndirect() || !parsed.insert(stream.getObjGen()).second) continue;
            if (!decode(stream, text, false)) throw std::runtime_error("flusso di contenuto che non si decodifica");
            text.write(reinterpret_cast<const unsigned char*>("\n"), 1);
            release(qpdf_, stream);
        }
        if (qpdf_.anyWarnings() || !budget_.work(text.kept.size())) return {};
        holder_.replaceStreamData(text.kept, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        DrawnNames drawn;
        QPDFObjectHandle::parseContentStream(holder_, &drawn);
        if (scratch_->anyWarnings()) throw std::runtime_error(scratch_->getWarnings().front().what());
        return std::move(drawn.names);
    }

    QPDF& qpdf_;
    Budget& budget_;
    std::unique_ptr<QPDF> scratch_;
    QPDFObjectHandle holder_;
};

bool is_jpx(std::string_view data) {
    constexpr std::string_view box("\0\0\0\x0CjP  \r\n\x87\n", 12);
    constexpr std::string_view codestream("\xFF\x4F\xFF\x51", 4);
    return data.substr(0, box.size()) == box || data.substr(0, codestream.size()) == codestream;
}

// Image data under a filter that loses detail is not decoded here, but must at least open as its
// format: for JPEG, a header that libjpeg reads. Throws what it finds.
void check_lossy_image(QPDFObjectHandle stream, Budget& budget) {
    auto dict = stream.getDict();
    if (!dict.getKey("/Subtype").isNameAndEquals("/Image")) return;
    auto filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() > 0) filter = filter.getArrayItem(filter.getArrayNItems() - 1);
    const bool jpeg = filter.isNameAndEquals("/DCTDecode");
    if (!jpeg && !filter.isNameAndEquals("/JPXDecode")) return;
    Meter data(budget, std::numeric_limits<std::size_t>::max());
    if (!decode_before_last_filter(stream, data, false))
        throw std::runtime_error("dati dell'immagine che non si decodificano");
    std::string why = "dati JPEG 2000 non riconoscibili";
    if (jpeg ? !jpeg::header_reads(reinterpret_cast<const std::uint8_t*>(data.kept.data()), data.kept.size(), why)
             : !is_jpx(data.kept))
        throw std::runtime_error(why);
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
        if (qpdf->anyWarnings()) break;
        auto object = qpdf->getObject(og);
        tree.note(og, object);
        release(*qpdf, object);
    }
    if (!qpdf->anyWarnings() && !in_object_streams) {
        if (tree.plain) {
            tree.walk();
        } else {
            auto walker = load();
            walk_pages(*walker);
            if (walker->anyWarnings()) return std::string(walker->getWarnings().front().what());
        }
    }
    if (qpdf->anyWarnings()) return std::string(qpdf->getWarnings().front().what());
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
        if (!check_object_streams(*qpdf, budget, true, &decoded)) {
            if (!qpdf->anyWarnings()) return fault("flusso di oggetti che non si decodifica");
        } else {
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
                    if (walker->anyWarnings()) return fault(walker->getWarnings().front().what());
                }
            }
        }
        // Page contents parsed and streams decoded in a second load: a stream's filters may name
        // objects dropped above. Only pages, page tree nodes and streams are dropped there, and what
        // their filters name is small.
        if (!qpdf->anyWarnings() && !budget.spent() && !streams.empty()) {
            phase = FaultKind::Content;
            qpdf.reset();
            return_freed_memory();
            qpdf = new_qpdf(false);
            process(*qpdf, data);
            ContentCheck contents(*qpdf, budget);
            contents.walk_pages();
            for (const QPDFObjGen og : streams) {
                if (qpdf->anyWarnings() || budget.spent()) break;
                if (contents.parsed.count(og) != 0) continue;
                auto object = qpdf->getObject(og);
                Meter meter(budget);
                decode(object, meter, false);
                check_lossy_image(object, budget);
                release(*qpdf, object);
            }
        }
        if (budget.spent()) return fault(BudgetSpent().what());
        if (qpdf->anyWarnings()) return fault(qpdf->getWarnings().front().what());
        return std::nullopt;
    } catch (...) {
        return fault(current_error());
    }
}

}  // namespace orvane::core::pdf::qpdf_bridge
