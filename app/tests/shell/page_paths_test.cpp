// Paths between the shell and the page: names that are not UTF-8 travel losslessly and reach the
// real commands unchanged; the view's navigation rule.

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arguments.h"
#include "commands.h"
#include "shell/navigation.h"
#include "test_support.h"

namespace fs = std::filesystem;
using orvane::app::decode_path;
using orvane::app::encode_path;
using orvane::app::Json;
using orvane::app::Reply;
using orvane::test::TempDir;
using namespace std::string_literals;

namespace {

Reply call(const std::string& name, Json args) {
    orvane::app::CommandMessage message;
    message.command = name;
    message.payload = std::move(args);
    std::promise<Reply> replied;
    auto reply = replied.get_future();
    message.respond = [&replied](Reply r) { replied.set_value(std::move(r)); };
    EXPECT_TRUE(orvane::app::invoke_handler(std::move(message)));
    return reply.get();
}

}  // namespace

TEST(PagePaths, ValidUtf8IsItsOwnTextAndEveryOtherNameComesBack) {
    struct Case {
        std::string raw;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/home/me/relazione.docx", "/home/me/relazione.docx"},
        {"/dati/caff\xC3\xA8 \xE2\x80\x94 \xF0\x9F\x93\x8E.txt", "/dati/caff\xC3\xA8 \xE2\x80\x94 \xF0\x9F\x93\x8E.txt"},
        {"/dati/caf\xE9.txt", "/dati/caf\0e9.txt"s},
        // A lead byte without its continuation, a lone continuation, an overlong form, a surrogate.
        {"\xC3 \x80 \xC0\xAF \xED\xA0\x80", "\0c3 \00080 \0c0\0af \0ed\0a0\00080"s},
        // A valid sequence next to a foreign byte stays as it is.
        {"\xFF\xC3\xA8", "\0ff\xC3\xA8"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_path(c.raw), c.text) << c.raw;
        EXPECT_EQ(decode_path(c.text), c.raw) << c.raw;
    }
    // Text that no encoding made is taken as it is.
    EXPECT_EQ(decode_path("a\0zz"s), "a\0zz"s);
    for (int b = 0; b < 256; ++b) {
        std::string raw = "x" + std::string(1, static_cast<char>(b)) + "y";
        if (b == 0) continue;  // no path holds it
        EXPECT_EQ(decode_path(encode_path(raw)), raw) << b;
    }
}

// The real commands, as the page calls them with what the shell gave it: the file is found,
// repaired, and the answer's path leads back to the copy.
TEST(PagePaths, CommandsTakeTheEncodedPathsAndAnswerOnesThatLeadBack) {
    TempDir dir;
    fs::path folder = dir.path() / "cartella \xE9";
    fs::create_directories(folder);
    fs::path input = folder / "caf\xE9.txt";
    orvane::test::write_file(input, orvane::test::bytes("\xFF\xFE" "a\0b\0\n\0"s));
    const std::string text = encode_path(input.native());

    Reply kind = call("path_kind", Json{{"path", text}});
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, Json("file"));

    Reply result = call("repair_file", Json{{"path", text}, {"dest", encode_path(folder.native())}});
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ((*result)["ok"], Json(true)) << result->dump();
    ASSERT_TRUE((*result)["saved_to"].is_string()) << result->dump();
    const std::string saved = decode_path((*result)["saved_to"].get<std::string>());
    EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
    EXPECT_EQ(fs::path(saved).parent_path(), folder / "Orvane - recuperati");

    Reply folder_result = call("repair_folder", Json{{"path", encode_path(folder.native())}, {"dest", nullptr}});
    ASSERT_TRUE(folder_result.has_value()) << folder_result.error();
    const std::string out_dir = decode_path((*folder_result)["out_dir"].get<std::string>());
    EXPECT_TRUE(fs::is_directory(out_dir)) << out_dir;
    EXPECT_EQ(fs::path(out_dir).parent_path(), dir.path());
}

TEST(Navigation, OnlyTheProgramsOwnPagesStayAndMailAndWebLinksGoToTheirHandler) {
    using orvane::app::shell::Navigation;
    using orvane::app::shell::navigation_for;
    const std::string own = "orvane://app/";
    struct Case {
        const char* uri;
        bool new_window;
        Navigation expected;
    };
    const std::vector<Case> cases = {
        {"orvane://app/index.html", false, Navigation::stay},
        {"orvane://app/", false, Navigation::stay},
        {"orvane://app/index.html", true, Navigation::refuse},
        {"orvane://apple/index.html", false, Navigation::refuse},
        {"orvane://other/", false, Navigation::refuse},
        {"https://example.org/", false, Navigation::hand_over},
        {"HTTP://example.org/", true, Navigation::hand_over},
        {"mailto:supporto@orvane.app", false, Navigation::hand_over},
        {"file:///etc/passwd", false, Navigation::refuse},
        {"data:text/html,<p>x</p>", false, Navigation::refuse},
        {"javascript:alert(1)", true, Navigation::refuse},
        {"about:blank", false, Navigation::refuse},
        {"", false, Navigation::refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_for(c.uri, own, c.new_window), c.expected) << c.uri;
}
