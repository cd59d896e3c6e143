#include <gtest/gtest.h>

#include "formats/zip.h"
#include "test_support.h"

namespace orvane::core::zip {
namespace {

using test::bytes;
using test::text;

struct Item {
    std::string name;
    std::uint16_t method;
    Bytes data;
};

Bytes build(const std::vector<Item>& items, DosDateTime time = dos_from_unix(1700000000)) {
    Writer w;
    for (const Item& item : items) {
        EXPECT_TRUE(w.start_entry(item.name, {item.method, time}));
        EXPECT_TRUE(w.write(item.data));
    }
    auto out = w.finish();
    EXPECT_TRUE(out) << out.error().text;
    return *out;
}

Bytes sample_text() {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "riga " + std::to_string(i) + " del documento di prova\n";
    return bytes(s);
}

TEST(ZipWriter, RoundTripsStoredAndDeflateEntriesInOrder) {
    const std::vector<Item> items = {
        {"b.txt", kDeflate, sample_text()},
        {"a/immagine.bin", kStored, bytes({0, 1, 2, 255, 254})},
        {"vuoto", kDeflate, {}},
        {"vuoto-stored", kStored, {}},
    };
    const DosDateTime time = dos_from_unix(1700000000);
    const Bytes archive = build(items, time);
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_EQ(reader->count(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const EntryInfo& info = reader->entry(i);
        EXPECT_EQ(info.name, items[i].name);
        EXPECT_EQ(info.method, items[i].method);
        EXPECT_EQ(info.dos_time, time.time);
        EXPECT_EQ(info.dos_date, time.date);
        auto opened = reader->open_entry(i);
        ASSERT_TRUE(opened) << opened.error().text;
        auto data = reader->read(*opened);
        ASSERT_TRUE(data) << data.error().text;
        EXPECT_EQ(*data, items[i].data);
    }
    EXPECT_LT(reader->entry(0).compressed_size, reader->entry(0).uncompressed_size / 4);
    EXPECT_EQ(reader->find("a/immagine.bin"), std::optional<std::size_t>(1));
    EXPECT_EQ(reader->find("A/immagine.bin"), std::nullopt);
}

TEST(ZipWriter, OutputPassesUnzip) {
    test::TempDir dir;
    const Bytes archive = build({
        {"documento.txt", kDeflate, sample_text()},
        {"dati/grezzi.bin", kStored, bytes("abc")},
        {"caffè è pronto.txt", kDeflate, bytes("sì")},
    });
    test::write_file(dir / "out.zip", archive);
    std::string out;
    EXPECT_EQ(test::run("unzip -t " + (dir / "out.zip").string() + " 2>&1", &out), 0) << out;
}

TEST(DosTime, ConvertsUtcSecondsAndClampsTheYearRange) {
    struct Case {
        std::int64_t seconds;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {315532800, 1980, 1, 1, 0, 0, 0},        // first representable second
        {315532799, 1980, 1, 1, 0, 0, 0},        // 1979-12-31 23:59:59: out of range
        {0, 1980, 1, 1, 0, 0, 0},                // 1970
        {-1, 1980, 1, 1, 0, 0, 0},
        {1700000000, 2023, 11, 14, 22, 13, 20},  // 22:13:20
        {1700000001, 2023, 11, 14, 22, 13, 20},  // odd second rounds down
        {951782399, 2000, 2, 28, 23, 59, 58},
        {951782400, 2000, 2, 29, 0, 0, 0},       // leap day of a century leap year
        {4354819199, 2107, 12, 31, 23, 59, 58},  // last representable second
        {4354819200, 1980, 1, 1, 0, 0, 0},       // 2108-01-01: out of range
        {INT64_MIN, 1980, 1, 1, 0, 0, 0},
        {INT64_MAX, 1980, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DosDateTime t = dos_from_unix(c.seconds);
        EXPECT_EQ(t.date >> 9, c.year - 1980) << c.seconds;
        EXPECT_EQ((t.date >> 5) & 15, c.month) << c.seconds;
        EXPECT_EQ(t.date & 31, c.day) << c.seconds;
        EXPECT_EQ(t.time >> 11, c.hour) << c.seconds;
        EXPECT_EQ((t.time >> 5) & 63, c.minute) << c.seconds;
        EXPECT_EQ((t.time & 31) * 2, c.second) << c.seconds;
    }
}

TEST(DosTime, SystemClockIsNow) {
    const auto now = system_now();
    EXPECT_GT(now, 1700000000);
    EXPECT_NE(dos_from_unix(now).date, dos_from_unix(0).date);
}

}  // namespace
}  // namespace orvane::core::zip
