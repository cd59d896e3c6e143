#include "formats/qpdf_shared.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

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
    } catch (...) {
        return current_error();
    }
}

}  // namespace orvane::core::pdf::qpdf_bridge
