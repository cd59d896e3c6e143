#include "formats/qpdf_shared.h"

#include <qpdf/QPDFExc.hh>

namespace orvane::core::pdf::qpdf_bridge {

namespace {

// What the library warns of that every reader takes the same way, so that no reader reads anything
// different because of it. Judged on real documents and on each kind alone, by what poppler and
// mupdf read: a duplicated key (each takes the last), an empty object (null), a word that is no PDF
// token (ignored, or a string nothing uses), a /Size that is not one past the highest number (each
// reads every object the table lists), and a trailer /ID that is not two strings where the key needs
// none (revision 5 on). What one reader reads differently stays damage: a key that is not a name
// (mupdf drops the whole object) and an entry with offset 0 (poppler rebuilds the table and finds the
// object, mupdf reads nothing).
constexpr std::string_view kBlemishes[] = {
    "dictionary has duplicated key ",
    "empty object treated as null",
    "unknown token while reading object; treating as string",
    "reported number of objects (",
};

constexpr std::string_view kInvalidId = "invalid /ID in trailer dictionary";

bool is_blemish(QPDF& qpdf, const QPDFExc& warning) {
    const std::string_view text = warning.getMessageDetail();
    if (text == kInvalidId) {
        int revision = 0;
        int permissions = 0;
        return qpdf.isEncrypted(revision, permissions) && revision >= 5;
    }
    for (const std::string_view blemish : kBlemishes)
        if (text.substr(0, blemish.size()) == blemish) return true;
    return false;
}

}  // namespace

bool damaged(QPDF& qpdf) {
    if (!qpdf.anyWarnings()) return false;
    bool found = false;
    // Taking the warnings clears them: those of damage are handed back, in their order.
    for (const QPDFExc& warning : qpdf.getWarnings())
        if (!is_blemish(qpdf, warning)) {
            qpdf.warn(warning);
            found = true;
        }
    return found;
}

std::string first_damage(QPDF& qpdf) {
    if (!damaged(qpdf)) return {};
    auto warnings = qpdf.getWarnings();
    for (const QPDFExc& warning : warnings) qpdf.warn(warning);
    return warnings.front().what();
}

}  // namespace orvane::core::pdf::qpdf_bridge
