// Texts whose repaired copy is larger than they are, by right: each byte that is not UTF-8 becomes
// the three bytes of U+FFFD.

#include <gtest/gtest.h>

#include "hostile/hostile.h"

namespace orvane::core::hostile {
namespace {

// Printable enough at the start to be taken for text, then 100 MiB that all become U+FFFD.
const Register invalid_text{{"text-512-ascii-then-100m-ff", ".txt",
                             [] {
                                 Bytes text(512, 'a');
                                 text.resize(text.size() + (std::size_t{100} << 20), 0xFF);
                                 return text;
                             },
                             [](const RepairResult& r) {
                                 ASSERT_TRUE(r);
                                 EXPECT_EQ(r->output.size(), 512 + (std::size_t{300} << 20));
                             },
                             true}};

}  // namespace
}  // namespace orvane::core::hostile
