/*
 * Table-driven tests for the path helpers. Each row runs one path through last_component, stem and
 * extension, or through join and replace_last_component. The display test checks that valid UTF-8
 * passes through unchanged and that ill-formed bytes are replaced. SCOPED_TRACE tags each failure
 * with its path.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace orvane::core::paths {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(Paths, LastComponentStemAndExtension) {
    struct Case {
        std::string path;
        Opt last, stem, ext;
    };
    // Trailing slashes and "." components are skipped. "..", "/" and "" have no last component.
    // ".profile" has no extension, while "..profile" splits at its last dot. "nota." has an empty
    // extension rather than none.
    const Case cases[] = {
        {"relazione.docx", "relazione.docx", "relazione", "docx"},
        {"/a/foto.2024.jpg", "foto.2024.jpg", "foto.2024", "jpg"},
        {"LEGGIMI", "LEGGIMI", "LEGGIMI", nullopt},
        {".profile", ".profile", ".profile", nullopt},
        {"..profile", "..profile", ".", "profile"},
        {"nota.", "nota.", "nota", ""},
        {"a/b/", "b", "b", nullopt},
        {"a/b.txt//", "b.txt", "b", "txt"},
        {"a/b.txt/.", "b.txt", "b", "txt"},
        {"a/b.txt/./", "b.txt", "b", "txt"},
        {"..", nullopt, nullopt, nullopt},
        {"a/..", nullopt, nullopt, nullopt},
        {".", nullopt, nullopt, nullopt},
        {"/", nullopt, nullopt, nullopt},
        {"", nullopt, nullopt, nullopt},
        {"dati.csv.gz", "dati.csv.gz", "dati.csv", "gz"},
        {"x/\xff\xfe.b\xff", "\xff\xfe.b\xff", "\xff\xfe", "b\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(last_component(Path(c.path)), c.last);
        EXPECT_EQ(stem(c.path), c.stem);
        EXPECT_EQ(extension(c.path), c.ext);
    }
}

TEST(Paths, JoinAndReplaceLastComponent) {
    struct Case {
        std::string path, name, joined, replaced;
    };
    // Trailing "." is dropped before replacing, so "/home/u/Foto/." gives "/home/u/X". ".." and
    // "a/.." have no last component, so replacing appends as join does.
    const Case cases[] = {
        {"/home/u/Foto", "X", "/home/u/Foto/X", "/home/u/X"},
        {"/home/u/Foto/", "X", "/home/u/Foto/X", "/home/u/X"},
        {"/home/u/Foto/.", "X", "/home/u/Foto/./X", "/home/u/X"},
        {"/home/u/./Foto", "X", "/home/u/./Foto/X", "/home/u/X"},
        {"Foto", "X", "Foto/X", "X"},
        {"./Foto", "X", "./Foto/X", "./X"},
        {"/Foto", "X", "/Foto/X", "/X"},
        {"/", "X", "/X", "/X"},
        {"..", "X", "../X", "../X"},
        {"a/..", "X", "a/../X", "a/../X"},
        {"", "X", "X", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(join(Path(c.path), c.name).native(), c.joined);
        EXPECT_EQ(replace_last_component(Path(c.path), c.name).native(), c.replaced);
    }
}

TEST(Paths, DisplayReplacesIllFormedBytes) {
    EXPECT_EQ(display(Path("/tmp/caf\xc3\xa9")), "/tmp/caf\xc3\xa9");
    // The literal is split so that "a" is not read as another hex digit of the escape. The lone
    // 0xFF becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(display(Path("/tmp/\xff" "a")), "/tmp/\xef\xbf\xbd" "a");
}

}  // namespace
}  // namespace orvane::core::paths
