#include "engines/office.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include <algorithm>

#include "budget.h"
#include "formats/utf.h"

namespace orvane::core {

namespace {

constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kTemplateType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
constexpr std::string_view kDocumentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr std::string_view kWordExtension = "docx";

constexpr std::string_view kFormat = "Office (OOXML)";
constexpr std::string_view kRepackStopped = "Ricompattazione interrotta: nessuna copia scritta.";
// Budget units that compressing a part at level 6 costs, against about one for inflating a byte. It
// follows what comes out rather than what goes in: a byte that matches far back is cheap, one that
// stays a literal or a short match costs a search. Some text (four letters in random order) costs up
// to 160 a byte going in, 600 a byte coming out; long runs cost 3 a byte going in.
constexpr std::uint64_t kDeflateWorkIn = 4;
constexpr std::uint64_t kDeflateWorkOut = 600;
constexpr std::uint64_t kDeflateWorkWorst = 160;

// What compressing `size` bytes costs, when they are expected to come out as `out` bytes.
std::uint64_t deflate_work(std::uint64_t size, std::uint64_t out) {
    return std::min(size * kDeflateWorkWorst, size * kDeflateWorkIn + out * kDeflateWorkOut);
}

// The template test on the content types as they stream out of the archive, a piece at a time;
// a match may straddle two pieces. Plain substring tests: the XML is never parsed. ASCII bytes pass
// the lossy UTF-8 decoding unchanged and never join a replaced sequence, so the raw bytes hold
// either content type exactly where the decoded text does.
class TemplateTest {
public:
    void feed(zip::ByteView piece) {
        const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
        std::string joint = tail_;
        joint.append(text.substr(0, kKeep));
        look(joint);
        look(text);
        tail_ = text.size() >= kKeep ? std::string(text.substr(text.size() - kKeep))
                                     : joint.substr(joint.size() > kKeep ? joint.size() - kKeep : 0);
    }
    bool template_only() const { return has_template_ && !has_document_; }

private:
    static constexpr std::size_t kKeep = kTemplateType.size() - 1;
    static_assert(kTemplateType.size() == kDocumentType.size());

    void look(std::string_view text) {
        has_template_ = has_template_ || text.find(kTemplateType) != std::string_view::npos;
        has_document_ = has_document_ || text.find(kDocumentType) != std::string_view::npos;
    }

    bool has_template_ = false;
    bool has_document_ = false;
    std::string tail_;
};

// Reads the entry of exactly that name to its end through `scratch`, handing its content to
// `consume`.
zip::Result<void> read_whole(const zip::Reader& archive, std::string_view name, zip::Scratch& scratch,
                             const zip::Consumer& consume = {}) {
    const auto index = archive.find(name);
    if (!index) return std::unexpected(zip::Error{"voce assente"});
    const auto entry = archive.open_entry(*index);
    if (!entry) return std::unexpected(entry.error());
    return archive.verify(*entry, scratch, consume);
}

bool reads_whole(const zip::Reader& archive, std::string_view name, zip::Scratch& scratch,
                 const zip::Consumer& consume = {}) {
    return read_whole(archive, name, scratch, consume).has_value();
}

// A part left unread for a limit of ours makes the document not verified, and says why.
bool refuse_unread(const zip::Unread& unread) {
    if (!unread) return false;
    current_budget()->refuse(unread.reason());
    return true;
}

// The template test of the content types, or none when they do not read whole.
std::optional<bool> template_only(const zip::Reader& archive, zip::Scratch& scratch) {
    TemplateTest test;
    if (!reads_whole(archive, kContentTypes, scratch, [&](zip::ByteView piece) { test.feed(piece); }))
        return std::nullopt;
    return test.template_only();
}

bool is_directory(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::unexpected<RepairError> fail(std::string message) { return std::unexpected(RepairError{std::move(message)}); }

// The last component of the path that names something, as opposed to "", "." or a root.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> last;
    for (const auto& component : path)
        if (!component.empty() && component != ".") last = component;
    if (!last || *last == ".." || last->has_root_directory() || last->has_root_name()) return std::nullopt;
    return last->native();
}

// Full Unicode range, not only ASCII; valid UTF-8 in, valid UTF-8 out.
std::string to_lower(std::string_view utf8) {
    locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        if (locale)
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
        else if (cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        utf::append_utf8(out, cp);
    }
    if (locale) freelocale(locale);
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    out.append(text, start);
    text = std::move(out);
}

}  // namespace

std::optional<Bytes> OfficeEngine::read_zip_entry(ByteView data, std::string_view name) const {
    BudgetScope budget(data.size());
    auto archive = zip::Reader::open(data);
    if (!archive) return std::nullopt;
    const auto index = archive->find(name);
    if (!index) return std::nullopt;
    auto entry = archive->open_entry(*index);
    if (!entry) return std::nullopt;
    auto content = archive->read(*entry, max_part_size_);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> OfficeEngine::input_extension(const RepairInput& input) {
    if (!input.path) return std::nullopt;
    const auto name = file_name_of(*input.path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return to_lower(utf::decode_utf8_lossy(std::string_view(*name).substr(dot + 1)));
}

// The content types are checked by streaming them, never held: nothing here needs a part whole.
bool OfficeEngine::can_handle(const RepairInput& input) const {
    const ByteView data = as_view(input.data);
    BudgetScope budget(data.size());
    const auto archive = zip::Reader::open(data);
    zip::Scratch scratch;
    return archive && reads_whole(*archive, kContentTypes, scratch);
}

Diagnosis OfficeEngine::diagnose(const RepairInput& input) const {
    const ByteView data = as_view(input.data);
    BudgetScope budget(data.size());
    Diagnosis diagnosis{std::string(kFormat), {}};
    const auto archive = zip::Reader::open(data);
    zip::Scratch scratch;
    const auto template_found = archive ? template_only(*archive, scratch) : std::nullopt;
    if (!template_found) {
        if (budget->spent()) return diagnosis;
        diagnosis.issues.push_back({std::nullopt, "ooxml.content_types.missing",
                                    "Manca [Content_Types].xml: non è un documento Office valido.",
                                    Severity::Critical});
        return diagnosis;
    }
    if (input_extension(input) != kWordExtension) return diagnosis;
    if (*template_found)
        diagnosis.issues.push_back({std::nullopt, "ooxml.docx.template_mismatch",
                                    "Il file .docx è dichiarato internamente come 'template' (.dotx): Word lo "
                                    "rifiuta anche se i dati sono integri. Correggibile.",
                                    Severity::Major});
    zip::Unread unread;
    if (const auto document = read_whole(*archive, kDocumentPart, scratch);
        !document && !budget->spent() && !(unread.add(document.error()) && refuse_unread(unread)))
        diagnosis.issues.push_back({std::nullopt, "ooxml.document.missing",
                                    "Manca word/document.xml: il corpo del documento non è presente.",
                                    Severity::Major});
    return diagnosis;
}

bool OfficeEngine::is_intact(ByteView data) const {
    BudgetScope budget(data.size());
    const auto archive = zip::Reader::open(data);
    if (!archive) return false;
    zip::Scratch scratch;
    const auto template_found = template_only(*archive, scratch);
    if (!template_found) return false;
    // Every part must read whole: a damaged one would otherwise pass for an intact document. The
    // content types are read again with the rest, so a bomb there spends the budget twice.
    zip::Unread unread;
    for (std::size_t i = 0; i < archive->count(); ++i) {
        const auto entry = archive->open_entry(i);
        const auto read = entry ? archive->verify(*entry, scratch) : std::unexpected(entry.error());
        if (!read && !unread.add(read.error())) return false;
    }
    return !*template_found && !refuse_unread(unread);
}

RepairResult OfficeEngine::repair(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    RepairResult repaired = repack(input);
    if (repaired || !budget->spent()) return repaired;
    // A limit of ours, not the file's fault: the answer says the work ran out, with no copy.
    RepairOutcome stopped;
    stopped.log = {std::string(kBudgetLogLine), std::string(kRepackStopped)};
    return stopped;
}

RepairResult OfficeEngine::repack(const RepairInput& input) const {
    RepairOutcome outcome;
    Budget& budget = *current_budget();
    auto archive = zip::Reader::open(as_view(input.data));
    if (!archive) return fail(fmt::format("Impossibile aprire l'archivio OOXML: {}", archive.error().text));

    // When an entry does not open the repair ends there, after the parts before it were read: they
    // are only checked, streaming, since nothing will be written.
    for (std::size_t i = 0; i < archive->count(); ++i) {
        const auto entry = archive->open_entry(i);
        if (entry) continue;
        zip::Scratch scratch;
        for (std::size_t k = 0; k < i; ++k) {
            const auto before = archive->open_entry(k);
            const std::string& name = before->info->name;
            if (is_directory(name)) continue;
            if (auto read = archive->verify(*before, scratch); !read)
                return fail(fmt::format("Impossibile leggere «{}»: {}", name, read.error().text));
        }
        return fail(fmt::format("Voce {} illeggibile: {}", i, entry.error().text));
    }

    const bool word_run = input_extension(input) == kWordExtension;
    zip::Writer writer;
    std::size_t parts = 0;
    bool corrected = false;
    // Compressed again as the input was, the copy is about the input's size: room for that is taken
    // at once, and it grows from there only for a copy that compresses worse.
    std::uint64_t expected = input.data.size();
    for (std::size_t i = 0; i < archive->count(); ++i) expected += zip::kCentralSize + archive->entry(i).name.size();
    writer.reserve(static_cast<std::size_t>(std::min(expected, budget.output_left())));

    for (std::size_t i = 0; i < archive->count(); ++i) {
        auto entry = archive->open_entry(i);
        if (!entry) return fail(fmt::format("Voce {} illeggibile: {}", i, entry.error().text));
        const std::string& name = entry->info->name;
        if (is_directory(name)) continue;

        auto data = archive->read(*entry, max_part_size_);
        if (!data) return fail(fmt::format("Impossibile leggere «{}»: {}", name, data.error().text));

        if (word_run && name == kContentTypes) {
            std::string text = utf::decode_utf8_lossy(as_view(*data));
            if (text.find(kTemplateType) != std::string::npos) {
                replace_all(text, kTemplateType, kDocumentType);
                data->assign(text.begin(), text.end());
                outcome.log.emplace_back("Corretto [Content_Types].xml: 'template' → 'document'.");
                corrected = true;
            }
        }

        zip::EntryOptions options;
        options.method = zip::kDeflate;
        options.time = zip::dos_from_unix(clock_());
        if (auto started = writer.start_entry(name, options); !started)
            return fail(fmt::format("Errore in scrittura: {}", started.error().text));
        // Compressing costs more than inflating, and a part that takes seconds to compress can come
        // out of a few kilobytes: it is counted before it is done, and so is the copy it makes. What
        // it will cost is judged by how well the input's own Deflate stream compressed it; a part
        // that came in by another method, or was stored, is charged as the slowest text.
        const std::uint64_t size = data->size();
        const std::uint64_t like = entry->info->method == zip::kDeflate ? entry->info->compressed_size : size;
        if (!budget.work(deflate_work(size, like)) || !budget.produce(size)) return fail(std::string());
        // Each part is compressed and let go before the next is read: one part is held at a time.
        const std::size_t before = writer.size();
        auto written = writer.write(std::move(*data));
        if (written) written = writer.end_entry();
        if (!written) return fail(fmt::format("Errore in scrittura: {}", written.error().text));
        // A part that came out larger than the input held it: its search cost more than was counted.
        if (const std::uint64_t out = writer.size() - before; out > like && !budget.work((out - like) * kDeflateWorkOut))
            return fail(std::string());
        ++parts;
    }

    auto output = writer.finish();
    if (!output) return fail(fmt::format("Errore nel finalizzare l'archivio: {}", output.error().text));

    outcome.validated = is_intact(as_view(*output));
    outcome.log.push_back(corrected ? fmt::format("Archivio ricompattato con {} parti; documento riapribile.", parts)
                                    : fmt::format("Nessuna correzione OOXML applicabile; {} parti ricompattate.", parts));
    outcome.confidence = !outcome.validated ? 0.2f : corrected ? 0.9f : 0.5f;
    outcome.output = std::move(*output);
    return outcome;
}

}  // namespace orvane::core
