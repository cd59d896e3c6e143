// PDF documents whose streams expand far beyond what any real document holds.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "budget.h"
#include "hostile.h"
#include "streams.h"

namespace orvane::core::hostile {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string zlib_of(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              Z_BEST_COMPRESSION);
    out.resize(size);
    return out;
}

// `head` and then 3 GiB of spaces, through two chained FlateDecode filters: a few kilobytes.
std::string flate_twice_bomb(const std::string& head) {
    const std::string block(1 << 20, ' ');
    return zlib_of(zlib_of_repeated(head, block, 3 * 1024));
}

void put_row(std::string& rows, int type, std::uint32_t field, int index) {
    rows.push_back(static_cast<char>(type));
    put_be32(rows, field);
    rows.push_back(static_cast<char>(index >> 8));
    rows.push_back(static_cast<char>(index & 0xFF));
}

const std::string kObjects[] = {
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
};

// Catalog, page tree and page in an object stream whose `data` (made from the stream's text by
// `encode`) ends in spaces to a size of its own: opening the document at all means decoding it.
Bytes document_in_object_stream(const std::function<std::string(const std::string&)>& encode,
                                const std::string& filters) {
    std::string header;
    std::string body;
    for (int i = 0; i < 3; ++i) {
        header += fmt::format("{} {} ", i + 1, body.size());
        body += kObjects[i] + "\n";
    }
    const std::string data = encode(header + body);
    std::string file = "%PDF-1.5\n";
    const std::size_t stream_offset = file.size();
    file += fmt::format("4 0 obj\n<< /Type /ObjStm /N 3 /First {} /Filter {} /Length {} >>\nstream\n",
                        header.size(), filters, data.size());
    file += data + "\nendstream\nendobj\n";
    const std::size_t xref_offset = file.size();
    std::string rows;
    put_row(rows, 0, 0, 0xFFFF);
    for (int i = 0; i < 3; ++i) put_row(rows, 2, 4, i);
    put_row(rows, 1, static_cast<std::uint32_t>(stream_offset), 0);
    put_row(rows, 1, static_cast<std::uint32_t>(xref_offset), 0);
    file += fmt::format("5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n", rows.size());
    file += rows + "\nendstream\nendobj\n";
    file += fmt::format("startxref\n{}\n%%EOF\n", xref_offset);
    return Bytes(file.begin(), file.end());
}

// Through two chained filters the stream inflates to 3 GiB from a few kilobytes.
Bytes object_stream_bomb() { return document_in_object_stream(flate_twice_bomb, "[/FlateDecode /FlateDecode]"); }

// Through one filter, `mib` MiB from about `mib` KiB: within what the budget lets a file of that size
// produce, but the library holds an object stream whole, more than once, while it reads its members.
Bytes object_stream_of_mib(std::uint64_t mib) {
    return document_in_object_stream(
        [&](const std::string& text) { return zlib_of_repeated(text, std::string(1 << 20, ' '), mib); },
        "/FlateDecode");
}

// Appends catalog, page tree and page to `file` as plain objects 1 to 3; gives the rows of a
// cross-reference stream for object 0 and them.
std::string plain_page(std::string& file) {
    std::string rows;
    put_row(rows, 0, 0, 0xFFFF);
    for (int i = 0; i < 3; ++i) {
        put_row(rows, 1, static_cast<std::uint32_t>(file.size()), 0);
        file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, kObjects[i]);
    }
    return rows;
}

// Plain objects, and a cross-reference stream whose rows are followed by 3 GiB: the library decodes
// it while it loads the file.
Bytes xref_stream_bomb() {
    std::string file = "%PDF-1.5\n";
    std::string rows = plain_page(file);
    const std::size_t xref_offset = file.size();
    put_row(rows, 1, static_cast<std::uint32_t>(xref_offset), 0);
    const std::string data = flate_twice_bomb(rows);
    file += fmt::format(
        "4 0 obj\n<< /Type /XRef /Size 5 /W [1 4 2] /Root 1 0 R /Filter [/FlateDecode /FlateDecode] /Length {} "
        ">>\nstream\n",
        data.size());
    file += data + "\nendstream\nendobj\n";
    file += fmt::format("startxref\n{}\n%%EOF\n", xref_offset);
    return Bytes(file.begin(), file.end());
}

// Catalog, page tree and page as plain objects 1 to 3, then `streams` object streams each holding
// one member: an array of `count` copies of `element` (a multiple of 65536), which decodes to less
// than the bound on an object stream's size from a few kilobytes. The library builds each element
// as an object of its own, some hundred bytes.
Bytes arrays_in_object_streams(int streams, const std::string& element, std::uint64_t count) {
    constexpr std::uint64_t kBlockElements = 65536;
    std::string block;
    for (std::uint64_t i = 0; i < kBlockElements; ++i) block += element;
    std::string file = "%PDF-1.5\n";
    std::string rows = plain_page(file);
    const int first_member = 4 + streams;
    for (int k = 0; k < streams; ++k) {
        put_row(rows, 1, static_cast<std::uint32_t>(file.size()), 0);
        const std::string header = fmt::format("{} 0 ", first_member + k);
        const std::string data = zlib_of_repeated(header + "[", block, count / kBlockElements, "]");
        file += fmt::format("{} 0 obj\n<< /Type /ObjStm /N 1 /First {} /Filter /FlateDecode /Length {} >>\nstream\n",
                            4 + k, header.size(), data.size());
        file += data + "\nendstream\nendobj\n";
    }
    for (int k = 0; k < streams; ++k) put_row(rows, 2, static_cast<std::uint32_t>(4 + k), 0);
    const int xref = first_member + streams;
    const std::size_t xref_offset = file.size();
    put_row(rows, 1, static_cast<std::uint32_t>(xref_offset), 0);
    file += fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n", xref,
                        xref + 1, rows.size());
    file += rows + "\nendstream\nendobj\n";
    file += fmt::format("startxref\n{}\n%%EOF\n", xref_offset);
    return Bytes(file.begin(), file.end());
}

// `count` objects of one integer each, a thousand to an object stream, behind a page: no
// cross-reference section and no trailer, so that reading it means finding them all.
Bytes tiny_objects_without_table(int count) {
    constexpr int kPerStream = 1000;
    std::string file = "%PDF-1.5\n";
    for (int i = 0; i < 3; ++i) file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, kObjects[i]);
    int number = 4;
    for (int done = 0; done < count; done += kPerStream) {
        const int stream = number++;
        std::string header;
        std::string body;
        for (int k = 0; k < kPerStream; ++k) {
            header += fmt::format("{} {} ", number++, body.size());
            body += "0\n";
        }
        const std::string data = zlib_of(header + body);
        file += fmt::format("{} 0 obj\n<< /Type /ObjStm /N {} /First {} /Filter /FlateDecode /Length {} >>\nstream\n",
                            stream, kPerStream, header.size(), data.size());
        file += data + "\nendstream\nendobj\n";
    }
    return Bytes(file.begin(), file.end());
}

// A document of one page whose content is `content` (object 4), and `extra` as object 5 when given.
Bytes one_page(const std::string& content, const std::string& extra = {}) {
    std::vector<std::string> objects = {
        kObjects[0],
        kObjects[1],
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        content,
    };
    if (!extra.empty()) objects.push_back(extra);
    std::string file = "%PDF-1.4\n";
    std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        table += fmt::format("{:010} 00000 n \n", file.size());
        file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref_offset = file.size();
    file += table + fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                                xref_offset);
    return Bytes(file.begin(), file.end());
}

// A page whose content goes through 3000 FlateDecode filters, each wrapping the next in stored
// blocks: every filter passes on nearly all it is given, so the chain costs its length times the data.
Bytes deep_filter_chain() {
    std::string data;
    while (data.size() < (64 << 10)) data += "0 0 m 100 100 l S\n";
    std::string filters;
    for (int i = 0; i < 3000; ++i) {
        uLongf size = compressBound(data.size());
        std::string wrapped(size, '\0');
        compress2(reinterpret_cast<Bytef*>(wrapped.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), Z_NO_COMPRESSION);
        wrapped.resize(size);
        data = std::move(wrapped);
        filters += "/FlateDecode ";
    }
    return one_page(fmt::format("<< /Filter [{}] /Length {} >>\nstream\n{}\nendstream", filters, data.size(), data));
}

// A page whose content is 3 GiB of spaces through two FlateDecode filters, in a file made large by
// a stream nothing uses: the budget of so large a file lets the decode run to gigabytes, while a
// check must hold a page's content whole to parse it.
Bytes page_content_bomb() {
    const std::string data = flate_twice_bomb("0 0 m 100 100 l S\n");
    const std::string filler(std::size_t{3} << 20, ' ');
    return one_page(fmt::format("<< /Filter [/FlateDecode /FlateDecode] /Length {} >>\nstream\n{}\nendstream",
                                data.size(), data),
                    fmt::format("<< /Length {} >>\nstream\n{}\nendstream", filler.size(), filler));
}

// Without the test framework (the generators also serve the fuzz build): a failed check throws.
void stopped_by_the_budget(const RepairResult& result) {
    if (!result || !result->output.empty() || result->confidence != 0.0f || result->log.empty() ||
        result->log.front() != kBudgetLogLine)
        throw std::runtime_error("expected a PDF repair stopped by the budget");
}

const Register object_stream_bomb_case({"pdf-object-stream-bomb", ".pdf", object_stream_bomb, stopped_by_the_budget});
const Register xref_stream_bomb_case({"pdf-xref-stream-bomb", ".pdf", xref_stream_bomb, stopped_by_the_budget});
const Register object_stream_512_mib_case({"pdf-object-stream-512mib", ".pdf", [] { return object_stream_of_mib(512); },
                                          stopped_by_the_budget});
const Register object_stream_1_gib_case({"pdf-object-stream-1gib", ".pdf", [] { return object_stream_of_mib(1024); },
                                        stopped_by_the_budget});
const Register object_stream_2_gib_case({"pdf-object-stream-2gib", ".pdf", [] { return object_stream_of_mib(2048); },
                                        stopped_by_the_budget});
const Register deep_filter_chain_case({"pdf-deep-filter-chain", ".pdf", deep_filter_chain, stopped_by_the_budget});
const Register page_content_bomb_case({"pdf-page-content-bomb", ".pdf", page_content_bomb, stopped_by_the_budget});

// Small files that the library would build gigabytes from.
const Register objstm_array_case({"pdf-objstm-array-30m", ".pdf",
                                  [] { return arrays_in_object_streams(1, "0 ", 30 * 1024 * 1024); },
                                  stopped_by_the_budget});
const Register objstm_strings_case({"pdf-objstm-strings-15m", ".pdf",
                                    [] { return arrays_in_object_streams(1, "(a)", 15 * 1024 * 1024); },
                                    stopped_by_the_budget});
const Register three_objstm_case({"pdf-3-objstm-12m-integers", ".pdf",
                                  [] { return arrays_in_object_streams(3, "0 ", 12 * 1024 * 1024); },
                                  stopped_by_the_budget});
const Register tiny_objects_case({"pdf-1m-tiny-objects-no-table", ".pdf", [] { return tiny_objects_without_table(1'000'000); },
                                  stopped_by_the_budget});

}  // namespace

}  // namespace orvane::core::hostile
