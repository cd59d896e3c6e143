#pragma once

// Kept to C++17 for the one file that is built as C++17.

namespace orvane::core {

// Hands the pages that the allocator holds for freed memory back to the system. Between the phases of
// a large repair (a document loaded and written, then the copy checked) the freed memory of one phase
// would otherwise stay resident while the next takes fresh pages. Does nothing with an allocator that
// keeps no such pages (the sanitizer and fuzz builds).
void return_freed_memory();

}  // namespace orvane::core
