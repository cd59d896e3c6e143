// The ZIP reader on its own: list, find, open, check and read every entry, within a small budget.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "budget.h"
#include "formats/zip.h"

using namespace orvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = zip::Reader::open(zip::ByteView(data, size));
    if (!reader) return 0;
    Budget limits(std::uint64_t{32} << 20, std::uint64_t{64} << 20);
    BudgetScope scope(limits);
    zip::Scratch scratch;
    // A separate 16 MiB cap on bytes read across all entries; each read asks for at most 1 MiB of
    // it.
    std::uint64_t budget = std::uint64_t{16} << 20;
    for (std::size_t i = 0; i < reader->count(); ++i) {
        (void)reader->find(reader->entry(i).name);
        auto opened = reader->open_entry(i);
        // Once the cap reaches zero, verify and read are skipped, but find and open_entry still
        // run on the remaining entries.
        if (!opened || budget == 0) continue;
        (void)reader->verify(*opened, scratch);
        auto content = reader->read(*opened, std::min<std::uint64_t>(budget, 1 << 20));
        // Clamping to the remaining cap keeps the unsigned subtraction from wrapping if a read
        // returns more than was asked.
        if (content) budget -= std::min<std::uint64_t>(budget, content->size());
    }
    return 0;
}
