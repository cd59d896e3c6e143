#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "budget.h"
#include "dispatch.h"
#include "hostile/hostile.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::kSanitized;

constexpr long kPeakLimitKiB = 1L << 20;  // 1 GiB
constexpr long kWorkRoomKiB = 64L << 10;  // beside the input and the copy

class Hostile : public testing::TestWithParam<const hostile::Case*> {};

// Every case ends (no time is asserted: bench/run measures it) with its own checks met; outside
// the sanitizers, in a child process whose peak resident memory stays under 1 GiB. Each goes the
// file repair's way: its diagnosis, then its repair.
TEST_P(Hostile, EndsSmall) {
    const hostile::Case& c = *GetParam();
    const EngineList engines = default_engines();
    RepairInput input{c.make(), std::filesystem::path("hostile" + c.extension)};
    if (kSanitized) {
        const RepairResult result = run_diagnosis_and_repair(engines, std::move(input)).repair;
        if (c.check) c.check(result);
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the child holds before the repair (the input among it) is not the repair's.
        const long before = test::resident_kib();
        const RepairResult result = run_diagnosis_and_repair(engines, std::move(input)).repair;
        if (c.check) c.check(result);
        if (c.within_copy) {
            rusage own{};
            getrusage(RUSAGE_SELF, &own);
            const long copy = result ? static_cast<long>(result->output.size() >> 10) : 0;
            EXPECT_LE(own.ru_maxrss - before, copy + kWorkRoomKiB)
                << c.name << ": " << own.ru_maxrss << " KiB at the peak, " << before << " KiB before, a copy of "
                << copy << " KiB";
        }
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the repair of " << c.name << " died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed for " << c.name << " (see the child's output)";
    EXPECT_LT(usage.ru_maxrss, kPeakLimitKiB) << c.name << " peaked at " << usage.ru_maxrss << " KiB";
}

// The address space the process has mapped, in bytes.
std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

const hostile::Case& named(std::string_view name) {
    for (const auto& c : hostile::cases())
        if (c.name == name) return c;
    throw std::runtime_error("no hostile case " + std::string(name));
}

// On a machine with less memory than the file's budget allows (an address-space limit here, below
// what the library would build), the allocation that fails says nothing about the file: neither
// damage nor a rebuilt copy that leaves out what did not fit, only that it was not verified.
TEST(Hostile, MemoryThatRunsOutIsNoFinding) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
    const hostile::Case& c = named("pdf-objstm-array-30m");
    RepairInput input{c.make(), std::filesystem::path("tabella.pdf")};
    const EngineList engines = default_engines();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for everything but what the library builds from the array.
        const rlimit limit{mapped_bytes() + (std::uint64_t{160} << 20), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        const DiagnosedRepair both = run_diagnosis_and_repair(engines, std::move(input));
        EXPECT_TRUE(both.diagnosis.has_value());
        if (both.diagnosis) {
            ASSERT_EQ(both.diagnosis->issues.size(), 1u) << both.diagnosis->issues[0].code;
            EXPECT_EQ(both.diagnosis->issues[0].code, "pdf.unverified");
            EXPECT_EQ(both.diagnosis->issues[0].severity, Severity::Minor);
        }
        EXPECT_TRUE(both.repair.has_value());
        if (both.repair) {
            EXPECT_TRUE(both.repair->output.empty()) << both.repair->output.size() << " bytes written";
            EXPECT_FALSE(both.repair->validated);
            EXPECT_EQ(both.repair->unverified, kOutOfMemoryText);
        }
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the repair died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output";
}

std::vector<const hostile::Case*> all_cases() {
    std::vector<const hostile::Case*> out;
    for (const auto& c : hostile::cases()) out.push_back(&c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<const hostile::Case*>& info) {
                             std::string name = info.param->name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Hostile);

}  // namespace
}  // namespace orvane::core
