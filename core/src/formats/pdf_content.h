#pragma once

// The check of a page's content as a reader draws it: every token well formed, every operator one of
// the content operators (unknown ones only inside BX ... EX) with the operands it needs,
// arrays and dictionaries closed in order, every inline image ending. One pass over the text, nothing
// held per token. Kept to C++17 and plain types for the PDF check, which includes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {
class Budget;
}

namespace orvane::core::pdf::content {

struct InlineImage {
    std::string_view dict;  // the text between BI and ID
    std::string_view data;  // from after the space that ends ID to before EI (its space excluded)
};

// Judges one inline image: a fault text, or nothing when it is sound.
using ImageCheck = std::function<std::optional<std::string>(const InlineImage&)>;

// The first fault of `text`, or nothing. Inline images go to `images` as they are met. Looking for
// where an inline image ends counts against `budget`; once it is spent the scan stops and gives
// nothing, and the caller reads the budget.
std::optional<std::string> check(std::string_view text, Budget& budget, const ImageCheck& images);

}  // namespace orvane::core::pdf::content
