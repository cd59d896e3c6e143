/*
 * Keeps a single list of cases, created on the first call.
 */
#include "hostile.h"

namespace orvane::core::hostile {

std::vector<Case>& cases() {
    // Built on first use, so other files' static initializers can safely reach it.
    static std::vector<Case> all;
    return all;
}

}  // namespace orvane::core::hostile
