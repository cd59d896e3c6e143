#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "engine.h"

namespace orvane::test {

using core::Bytes;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& data);

// Runs a shell command; gives its exit status and fills `out` with its standard output.
int run(const std::string& command, std::string* out = nullptr);

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The process's resident memory now, in KiB.
long resident_kib();

// Runs `work` in a child process and gives how far the child's resident memory rose above what it
// held when it started, in KiB; -1 when the child did not end normally. Not under the sanitizers,
// whose shadow memory would be counted.
long peak_growth_kib(const std::function<void()>& work);

// Waits while `child` runs until a temporary copy (fs::is_temporary_name) shows in `dir` and grows
// between two looks. Gives its name; an empty one when the child ended first. The child is not
// reaped.
std::string wait_for_growing_temporary(const std::filesystem::path& dir, int child);

// What the dispatcher answers for an input read whole and intact (no reason given), or not verified
// for `unread`: a single minor issue "{prefix}.unverified" saying why, and no copy.
void expect_intact_or_unverified(const core::DiagnosedRepair& answer, std::string_view prefix,
                                 const std::optional<std::string>& unread);

// Where scripts/setup unpacks sample files of Debian packages that are not installed.
std::filesystem::path testdata_dir();

// A fresh folder under the system temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Skips the running test when a file that a Debian package provides is absent.
#define ORVANE_REQUIRE_PATH(p)                                                         \
    do {                                                                               \
        if (!std::filesystem::exists(p)) GTEST_SKIP() << "missing " << (p) << " (run scripts/setup)"; \
    } while (0)

}  // namespace orvane::test
