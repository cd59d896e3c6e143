#pragma once

// Small generators of hostile inputs: files of a few kilobytes or megabytes that ask an engine for
// minutes of work or gigabytes of memory. Each family of engines registers its cases from a file
// of its own in this folder; the tests run every case, the orvane-hostile tool writes them out for
// bench/run and as fuzz seeds.

#include <functional>
#include <string>
#include <vector>

#include "engine.h"

namespace orvane::core::hostile {

struct Case {
    std::string name;       // unique, also the file name's stem
    std::string extension;  // of the file written, with its dot: ".zip"
    std::function<Bytes()> make;
    // Checks the repair's answer beyond "it ended"; empty when ending fast and small is all.
    std::function<void(const RepairResult&)> check;
    // The repair holds no more than the input, its copy and 64 MiB at any time: for cases whose
    // copy is large by right.
    bool within_copy = false;
};

std::vector<Case>& cases();

struct Register {
    explicit Register(Case c) { cases().push_back(std::move(c)); }
};

}  // namespace orvane::core::hostile
