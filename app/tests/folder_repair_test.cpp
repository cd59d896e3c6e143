#include <gtest/gtest.h>

#include "app_test_support.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

Json item(const std::string& name, const std::string& status, const std::string& detail) {
    return Json{{"name", name}, {"status", status}, {"detail", detail}};
}

Json folder_result(const fsys::path& out_dir, int total, int recovered, int partial, int empty, int unsupported,
                   int failed, Json items) {
    return Json{{"out_dir", out_dir.string()}, {"total", total},
                {"recovered", recovered},      {"partial", partial},
                {"empty", empty},              {"unsupported", unsupported},
                {"failed", failed},            {"items", std::move(items)}};
}

TEST(RepairFolder, AnswerBesideTheSourceAndSecondRun) {
    TempDir dir;
    const fsys::path foto = dir / "Foto";
    fsys::create_directory(foto);
    write_file(foto / "b.txt", bytes("ciao\n"));
    write_file(foto / "A.txt", bytes({0xFF, 0xFE, 'A', 0}));
    write_file(foto / "mixed", bytes("quasi tutto leggibile \xFF fine"));
    write_file(foto / "ff", bytes({0xFF, 0xFF, 0xFF}));
    write_file(foto / "zero", {});
    fsys::create_directory(foto / "sub");

    const fsys::path out = dir / "Foto - recuperati";
    const Json want = folder_result(
        out, 5, 2, 1, 1, 1, 0,
        Json::array({item("A.txt", "RECUPERATO", "confidenza 90%"), item("b.txt", "RECUPERATO", "confidenza 100%"),
                     item("ff", "NON SUPPORTATO", "nessun motore per questo formato"),
                     item("mixed", "PARZIALE", "testo recuperato con possibili caratteri sostituiti"),
                     item("zero", "VUOTO", "file vuoto (0 byte)")}));
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", foto.string()}})).dump(), want.dump());
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", foto.string()}, {"dest", nullptr}})).dump(), want.dump());
    EXPECT_EQ(read_file(out / "A.txt"), bytes("A"));
    EXPECT_EQ(read_file(out / "b.txt"), bytes("ciao\n"));
    EXPECT_EQ(read_file(out / "b_2.txt"), bytes("ciao\n"));
    EXPECT_EQ(read_file(out / "mixed_2"), read_file(out / "mixed"));
    EXPECT_FALSE(fsys::exists(out / "zero"));
    EXPECT_FALSE(fsys::exists(out / "b_3.txt"));
}

TEST(RepairFolder, DestinationAndNamesWithoutALastComponent) {
    TempDir dir;
    fsys::create_directories(dir / "src" / "inner");
    write_file(dir / "src" / "a.txt", bytes("x\n"));
    const fsys::path dest = dir / "new" / "dest";
    Json got = value_of(call("repair_folder", Json{{"path", (dir / "src").string()}, {"dest", dest.string()}}));
    EXPECT_EQ(got["out_dir"], (dest / "src - recuperati").string());
    EXPECT_EQ(read_file(dest / "src - recuperati" / "a.txt"), bytes("x\n"));

    // "src/inner/.." names src itself but has no last component.
    got = value_of(call("repair_folder", Json{{"path", (dir / "src" / "inner" / "..").string()}}));
    EXPECT_EQ(got["out_dir"], (dir / "src" / "inner" / ".." / "cartella - recuperati").string());
    EXPECT_EQ(got["total"], 1);
    EXPECT_TRUE(fsys::is_directory(dir / "src" / "cartella - recuperati"));
}

TEST(RepairFolder, EmptyFolder) {
    TempDir dir;
    fsys::create_directory(dir / "vuota");
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", (dir / "vuota").string()}})).dump(),
              folder_result(dir / "vuota - recuperati", 0, 0, 0, 0, 0, 0, Json::array()).dump());
    EXPECT_TRUE(fsys::is_directory(dir / "vuota - recuperati"));
}

TEST(RepairFolder, Rejections) {
    TempDir dir;
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "missing").string()}})),
              "Impossibile elaborare la cartella: No such file or directory (os error 2)");
    EXPECT_TRUE(fsys::is_empty(dir / "missing - recuperati"));

    write_file(dir / "file", bytes("x"));
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "file").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");

    fsys::create_directory(dir / "src");
    write_file(dir / "blocker", bytes("a file where the destination should be"));
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "src").string()}, {"dest", (dir / "blocker").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");
}

}  // namespace
}  // namespace orvane::app::test
