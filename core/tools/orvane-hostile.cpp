// Writes every hostile case into a folder, one file each, named after the case.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hostile/hostile.h"

// Exactly one argument, the target folder, is accepted; any other count exits with status 2, kept
// apart from status 1 for a failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-hostile FOLDER\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const auto& c : orvane::core::hostile::cases()) {
        const auto data = c.make();
        // Existing files of the same name are overwritten, since trunc discards their old
        // contents.
        std::ofstream out(dir / (c.name + c.extension), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // The stream's state covers both a failed open and a failed write, so the first case that
        // cannot be written ends the run.
        if (!out) {
            std::fprintf(stderr, "orvane-hostile: cannot write %s\n", c.name.c_str());
            return 1;
        }
        // Each case prints its file name and byte count on standard output.
        std::printf("%s%s\t%zu\n", c.name.c_str(), c.extension.c_str(), data.size());
    }
    return 0;
}
