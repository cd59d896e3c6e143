#pragma once

// Kept to C++17 for the one file that is built as C++17.

#include <cstdint>

namespace orvane::core {

// Hands the pages that the allocator holds for freed memory back to the system. Between the phases of
// a large repair (a document loaded and written, then the copy checked) the freed memory of one phase
// would otherwise stay resident while the next takes fresh pages. Does nothing with an allocator that
// keeps no such pages (the sanitizer and fuzz builds).
void return_freed_memory();

// About how many more bytes the system can give this process before it runs out: the memory that
// is free or can be freed, and the swap, or less where a limit of the process's own (its address
// space, its control group) is closer. The largest value when none of it can be read.
std::uint64_t memory_available();

}  // namespace orvane::core
