// PDF documents whose streams expand far beyond what any real document holds.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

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

// Catalog, page tree and page live in an object stream that inflates to 3 GiB: opening the document
// at all means decoding it.
Bytes object_stream_bomb() {
    std::string header;
    std::string body;
    for (int i = 0; i < 3; ++i) {
        header += fmt::format("{} {} ", i + 1, body.size());
        body += kObjects[i] + "\n";
    }
    const std::string data = flate_twice_bomb(header + body);
    std::string file = "%PDF-1.5\n";
    const std::size_t stream_offset = file.size();
    file += fmt::format(
        "4 0 obj\n<< /Type /ObjStm /N 3 /First {} /Filter [/FlateDecode /FlateDecode] /Length {} >>\nstream\n",
        header.size(), data.size());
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

// Plain objects, and a cross-reference stream whose rows are followed by 3 GiB: the library decodes
// it while it loads the file.
Bytes xref_stream_bomb() {
    std::string file = "%PDF-1.5\n";
    std::string rows;
    put_row(rows, 0, 0, 0xFFFF);
    for (int i = 0; i < 3; ++i) {
        put_row(rows, 1, static_cast<std::uint32_t>(file.size()), 0);
        file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, kObjects[i]);
    }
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
    const std::string objects[] = {
        kObjects[0],
        kObjects[1],
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        fmt::format("<< /Filter [{}] /Length {} >>\nstream\n{}\nendstream", filters, data.size(), data),
    };
    std::string file = "%PDF-1.4\n";
    std::string table = "xref\n0 5\n0000000000 65535 f \n";
    for (int i = 0; i < 4; ++i) {
        table += fmt::format("{:010} 00000 n \n", file.size());
        file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref_offset = file.size();
    file += table + fmt::format("trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref_offset);
    return Bytes(file.begin(), file.end());
}

// Without the test framework (the generators also serve the fuzz build): a failed check throws.
void stopped_by_the_budget(const RepairResult& result) {
    if (!result || !result->output.empty() || result->confidence != 0.0f || result->log.empty() ||
        result->log.front() != kBudgetLogLine)
        throw std::runtime_error("expected a PDF repair stopped by the budget");
}

const Register object_stream_bomb_case({"pdf-object-stream-bomb", ".pdf", object_stream_bomb, stopped_by_the_budget});
const Register xref_stream_bomb_case({"pdf-xref-stream-bomb", ".pdf", xref_stream_bomb, stopped_by_the_budget});
const Register deep_filter_chain_case({"pdf-deep-filter-chain", ".pdf", deep_filter_chain, stopped_by_the_budget});

}  // namespace

}  // namespace orvane::core::hostile
