/*
 * Checks a content stream in one pass and returns the first fault as a text, or nothing. Lexer
 * splits the text into tokens. Scan keeps a stack of open arrays and dictionaries, the keys of
 * each open dictionary for a duplicate check, and a capped count of operands waiting at the top
 * level, which each operator word checks against its range in kOperators and then clears. BI opens
 * a dictionary frame that only ID ends; the data after it is bounded by the size ImageSize derives
 * or by a search for an EI that ends_image accepts, each candidate costing budget. The data then
 * goes to the caller's ImageCheck, and a spent budget ends the scan with nothing.
 */
#include "formats/pdf_content.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "budget.h"

namespace orvane::core::pdf::content {

namespace {

// ---- characters and tokens ----

enum class Class : std::uint8_t { Regular, Space, Delimiter };

// Every byte not set below stays Regular, since value-initialising the array gives each element
// the enumerator whose value is zero.
constexpr std::array<Class, 256> make_classes() {
    std::array<Class, 256> classes{};
    // The explicit length 6 keeps the leading NUL in the view; built from the literal alone, the
    // view would stop at that NUL and be empty.
    for (const unsigned char c : std::string_view("\0\t\n\f\r ", 6)) classes[c] = Class::Space;
    // '%' is a delimiter so that a comment ends a number, name or operator run, e.g. 12%x gives
    // the number 12.
    for (const unsigned char c : std::string_view("()<>[]{}/%")) classes[c] = Class::Delimiter;
    return classes;
}

constexpr std::array<Class, 256> kClasses = make_classes();

// The cast sends bytes above 127 to the upper half of the table instead of a negative index.
Class class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool is_space(char c) { return class_of(c) == Class::Space; }
bool is_regular(char c) { return class_of(c) == Class::Regular; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class Type : std::uint8_t { End, Number, String, Name, ArrayOpen, ArrayClose, DictOpen, DictClose, Word, Bad };

// A view into the scanned text, so it is valid only while that text is; strings keep their
// parentheses or angle brackets in it.
struct Token {
    Type type;
    std::string_view text;     // a name without its slash
    const char* why = nullptr;  // for Bad
};

// A number as a reader takes it: a sign, digits and at most one point, and the exponent that some
// writers add and readers accept. Integers must fit in 64 bits.
Type number_or_word(std::string_view run, const char** why) {
    // run is never empty, since the lexer only calls this on a run that starts with a regular
    // character. A leading sign is skipped and only matters again in the range check.
    std::size_t i = (run[0] == '+' || run[0] == '-') ? 1 : 0;
    std::size_t digits = 0;
    bool point = false;
    std::size_t k = i;
    // Reads digits and the first point; a second point or any other character ends the mantissa,
    // so 1.2.3 stops at its second point and becomes a Word.
    for (; k < run.size(); ++k) {
        if (is_digit(run[k])) {
            ++digits;
        } else if (run[k] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // A lone sign or point, such as + or ., has no digits and is left as a word.
    if (digits == 0) return Type::Word;
    if (k < run.size()) {
        // Exponent form needs e or E, an optional sign, then digits to the end: 1e5 and 2.5E-3 are
        // numbers, while 1e, 1e+ and 1e5x are words.
        if (run[k] != 'e' && run[k] != 'E') return Type::Word;
        if (++k < run.size() && (run[k] == '+' || run[k] == '-')) ++k;
        if (k == run.size()) return Type::Word;
        for (; k < run.size(); ++k)
            if (!is_digit(run[k])) return Type::Word;
        return Type::Number;
    }
    // Only integers are range checked; reals pass as they are.
    if (point) return Type::Number;
    std::uint64_t value = 0;
    // Only digits remain from i on, since the mantissa reached the end with no point. The
    // magnitude is built unsigned and fails as soon as it passes 64 bits.
    for (k = i; k < run.size(); ++k)
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, run[k] - '0', &value)) {
            *why = "intero fuori dall'intervallo a 64 bit";
            return Type::Bad;
        }
    // The negative limit is one larger: -9223372036854775808 passes, while 9223372036854775808 is
    // Bad.
    const std::uint64_t most = (std::uint64_t{1} << 63) - (run[0] == '-' ? 0 : 1);
    if (value > most) {
        *why = "intero fuori dall'intervallo a 64 bit";
        return Type::Bad;
    }
    return Type::Number;
}

class Lexer {
public:
    Lexer(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    // Where the last bad token ran out of text, rather than met a wrong character.
    bool hit_end() const { return hit_end_; }

    // After a Bad token the position sits at the end, so every later call gives End.
    Token next() {
        const std::size_t size = text_.size();
        while (pos_ < size) {
            if (is_space(text_[pos_])) {
                ++pos_;
            } else if (text_[pos_] == '%') {
                while (pos_ < size && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
        if (pos_ == size) return {Type::End, {}};
        const std::size_t start = pos_;
        // The token's text runs from start to end, delimiters included, and the position moves
        // past it.
        auto take = [&](Type type, std::size_t end) {
            pos_ = end;
            return Token{type, text_.substr(start, end - start)};
        };
        // hit_end_ is set on every Bad token, so hit_end() describes the last one only.
        auto bad = [&](const char* why, bool at_end = false) {
            hit_end_ = at_end;
            pos_ = size;
            return Token{Type::Bad, {}, why};
        };
        switch (text_[start]) {
        case '(': {
            // Depth counts unescaped parentheses so balanced ones nest, e.g. (a(b)c) closes only
            // at its last ')'; a backslash skips the character after it, so an escaped ')' does
            // not close.
            int depth = 0;
            for (std::size_t i = start; i < size; ++i) {
                const char c = text_[i];
                if (c == '\\') {
                    ++i;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    return take(Type::String, i + 1);
                }
            }
            return bad("stringa non chiusa", true);
        }
        case '<': {
            // Two '<' open a dictionary; one opens a hex string, whose body may hold only hex
            // digits and whitespace up to '>'.
            if (start + 1 < size && text_[start + 1] == '<') return take(Type::DictOpen, start + 2);
            for (std::size_t i = start + 1; i < size; ++i) {
                if (text_[i] == '>') return take(Type::String, i + 1);
                if (!is_hex(text_[i]) && !is_space(text_[i])) return bad("carattere non valido in una stringa esadecimale");
            }
            return bad("stringa esadecimale non chiusa", true);
        }
        // A lone '>' can only end a hex string, which the '<' case consumes, so one met here is
        // out of place.
        case '>':
            if (start + 1 < size && text_[start + 1] == '>') return take(Type::DictClose, start + 2);
            return bad("'>' fuori posto");
        case ')':
            return bad("')' fuori posto");
        case '{':
        case '}':
            return bad("parentesi graffa nel contenuto");
        case '[':
            return take(Type::ArrayOpen, start + 1);
        case ']':
            return take(Type::ArrayClose, start + 1);
        // The regular characters after the slash, possibly none; '#' escapes stay undecoded in the
        // text.
        case '/': {
            std::size_t i = start + 1;
            while (i < size && is_regular(text_[i])) ++i;
            pos_ = i;
            return {Type::Name, text_.substr(start + 1, i - start - 1)};
        }
        default: {
            std::size_t i = start;
            while (i < size && is_regular(text_[i])) ++i;
            const char* why = nullptr;
            const Type type = number_or_word(text_.substr(start, i - start), &why);
            if (type == Type::Bad) return bad(why);
            return take(type, i);
        }
        }
    }

private:
    std::string_view text_;
    std::size_t pos_;
    // Read by ends_image to tell a token cut off by its window from a wrong one.
    bool hit_end_ = false;
};

// ---- operators ----

struct Operator {
    std::string_view name;
    // least and most bound the operands counted since the previous operator; they differ only for
    // SC, sc, SCN and scn.
    int least;
    int most;
};

// The content operators with the operands each takes.
constexpr Operator kOperators[] = {
    {"b", 0, 0},   {"B", 0, 0},    {"b*", 0, 0},   {"B*", 0, 0},  {"BDC", 2, 2}, {"BI", 0, 0},  {"BMC", 1, 1},
    {"BT", 0, 0},  {"BX", 0, 0},   {"c", 6, 6},    {"cm", 6, 6},  {"CS", 1, 1},  {"cs", 1, 1},  {"d", 2, 2},
    {"d0", 2, 2},  {"d1", 6, 6},   {"Do", 1, 1},   {"DP", 2, 2},  {"EI", 0, 0},  {"EMC", 0, 0}, {"ET", 0, 0},
    {"EX", 0, 0},  {"f", 0, 0},    {"F", 0, 0},    {"f*", 0, 0},  {"G", 1, 1},   {"g", 1, 1},   {"gs", 1, 1},
    {"h", 0, 0},   {"i", 1, 1},    {"ID", 0, 0},   {"j", 1, 1},   {"J", 1, 1},   {"K", 4, 4},   {"k", 4, 4},
    {"l", 2, 2},   {"m", 2, 2},    {"M", 1, 1},    {"MP", 1, 1},  {"n", 0, 0},   {"q", 0, 0},   {"Q", 0, 0},
    {"re", 4, 4},  {"RG", 3, 3},   {"rg", 3, 3},   {"ri", 1, 1},  {"s", 0, 0},   {"S", 0, 0},   {"SC", 1, 4},
    {"sc", 1, 4},  {"SCN", 1, 33}, {"scn", 1, 33}, {"sh", 1, 1},  {"T*", 0, 0},  {"Tc", 1, 1},  {"Td", 2, 2},
    {"TD", 2, 2},  {"Tf", 2, 2},   {"Tj", 1, 1},   {"TJ", 1, 1},  {"TL", 1, 1},  {"Tm", 6, 6},  {"Tr", 1, 1},
    {"Ts", 1, 1},  {"Tw", 1, 1},   {"Tz", 1, 1},   {"v", 4, 4},   {"w", 1, 1},   {"W", 0, 0},   {"W*", 0, 0},
    {"y", 4, 4},   {"'", 1, 1},    {"\"", 3, 3},
};

// Names of at most three characters, packed into one number each for a binary search.
std::uint32_t key_of(std::string_view name) {
    // Packs the bytes big-endian, e.g. re gives 0x7265. Lexed words never hold NUL, a space, so
    // names of different lengths cannot share a key.
    std::uint32_t key = 0;
    for (const char c : name) key = (key << 8) | static_cast<unsigned char>(c);
    return key;
}

struct Entry {
    std::uint32_t key;
    const Operator* op;
};

const Operator* find_operator(std::string_view name) {
    // Built and sorted once, on the first call; C++ runs this static initialisation once even with
    // several threads.
    static const auto table = [] {
        std::array<Entry, std::size(kOperators)> entries{};
        for (std::size_t i = 0; i < std::size(kOperators); ++i) entries[i] = {key_of(kOperators[i].name), &kOperators[i]};
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return entries;
    }();
    // No operator is longer than three characters, and a longer word would shift its first bytes
    // out of the key and could match one.
    if (name.empty() || name.size() > 3) return nullptr;
    const std::uint32_t key = key_of(name);
    const auto it = std::lower_bound(table.begin(), table.end(), key, [](const Entry& e, std::uint32_t k) { return e.key < k; });
    return it != table.end() && it->key == key ? it->op : nullptr;
}

bool is_keyword(std::string_view word) { return word == "true" || word == "false" || word == "null"; }

// ---- inline images ----

// What the dictionary of an inline image says of the size of its data, when it is not filtered.
struct ImageSize {
    std::uint64_t width = 0, height = 0, bits = 0;
    int components = 0;
    bool mask = false;
    bool filtered = false;
    std::string_view key;         // the key whose value comes next
    bool space_array = false;     // the colour space is an array: its first name tells

    // Plain decimal digits only; a sign, point, other character or a value above 2^31 gives 0,
    // which bytes() takes as unknown.
    static std::uint64_t count(const Token& t) {
        constexpr std::uint64_t kMost = std::uint64_t{1} << 31;
        std::uint64_t value = 0;
        for (const char c : t.text) {
            if (!is_digit(c)) return 0;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > kMost) return 0;
        }
        return value;
    }

    // Any other family, such as a named resource, gives 0 and so an unknown size.
    static int components_of(std::string_view space) {
        if (space == "G" || space == "DeviceGray" || space == "I" || space == "Indexed") return 1;
        if (space == "RGB" || space == "DeviceRGB") return 3;
        if (space == "CMYK" || space == "DeviceCMYK") return 4;
        return 0;
    }

    // A value given at the dictionary's own level.
    void value(const Token& t) {
        // key is the last one Scan read; a filter of any value makes the size unknown.
        if (key == "F" || key == "Filter") {
            filtered = true;
        } else if (key == "W" || key == "Width") {
            width = count(t);
        } else if (key == "H" || key == "Height") {
            height = count(t);
        } else if (key == "BPC" || key == "BitsPerComponent") {
            bits = count(t);
        } else if (key == "IM" || key == "ImageMask") {
            // Only the keyword true sets a mask; false or anything else clears it.
            mask = t.type == Type::Word && t.text == "true";
        } else if (key == "CS" || key == "ColorSpace") {
            // An array colour space leaves components for Scan to set from the array's first name.
            space_array = t.type == Type::ArrayOpen;
            if (t.type == Type::Name) components = components_of(t.text);
        }
    }

    // Bytes of data the image holds; 0 when that is not known from the dictionary alone.
    std::uint64_t bytes() const {
        // Bits per pixel: one for a mask, otherwise bits times components. Rows pad to whole
        // bytes: width 10, RGB at 8 bits is 240 bits, (240 + 7) / 8 = 30 bytes a row, times height
        // 2 gives 60.
        const std::uint64_t per_pixel = mask ? 1 : bits * static_cast<std::uint64_t>(components);
        // Any zero factor or more than 64 bits per pixel gives 0, unknown.
        if (filtered || width == 0 || height == 0 || per_pixel == 0 || per_pixel > 64) return 0;
        return (width * per_pixel + 7) / 8 * height;
    }
};

// Whether "EI" at `at` ends the image: what follows reads as content for a few tokens.
bool ends_image(std::string_view text, std::size_t at) {
    constexpr std::size_t kWindow = 512;
    constexpr int kTokens = 8;
    const std::size_t after = at + 2;
    // EI must stand alone: not followed by a regular character, since EIx is one word, and, unless
    // at the very start, preceded by whitespace.
    if (after < text.size() && is_regular(text[after])) return false;
    if (at > 0 && !is_space(text[at - 1])) return false;
    // The window starts at 0 so positions stay those of text; lexing starts after EI and stops at
    // most 512 bytes later.
    const std::string_view window = text.substr(0, std::min(text.size(), after + kWindow));
    Lexer lexer(window, after);
    for (int i = 0; i < kTokens; ++i) {
        const Token t = lexer.next();
        // Reaching the end of the text or of the window before a wrong token counts as content.
        if (t.type == Type::End) return true;
        // A bad token passes only when it ran off a window cut short of the text, e.g. a string
        // longer than the window; one left open at the true end of the text fails.
        if (t.type == Type::Bad) return lexer.hit_end() && window.size() < text.size();
        // Numbers, names, strings and brackets pass; a word must be a keyword or a known operator.
        if (t.type == Type::Word && !is_keyword(t.text) && !find_operator(t.text)) return false;
    }
    return true;
}

// ---- the check ----

struct Frame {
    bool dict;
    // The dictionary opened by BI; only ID ends it, never >>.
    bool inline_image;
    bool at_key;            // a dictionary waiting for a key
    std::size_t keys_from;  // its keys in Scan::keys
};

class Scan {
public:
    Scan(std::string_view text, Budget& budget, const ImageCheck& images)
        : text_(text), lexer_(text, 0), budget_(budget), images_(images) {}

    // Gives nothing when the text ends with every container closed and no operands waiting, or
    // when the budget runs out during an inline image search.
    std::optional<std::string> run() {
        constexpr std::size_t kMaxDepth = 400;
        while (true) {
            const Token t = lexer_.next();
            if (t.type == Type::Bad) return std::string(t.why);
            if (t.type == Type::End) {
                if (frames_.empty() && operands_ == 0) return std::nullopt;
                if (frames_.empty()) return std::string("operandi senza operatore alla fine del contenuto");
                return std::string(frames_.back().inline_image ? "immagine in linea senza ID"
                                                               : "array o dizionario non chiuso");
            }
            // Inside a dictionary each token except >> flips between key and value; a value that
            // opens a container counts as the value here, and its contents go to the new frame.
            if (!frames_.empty() && frames_.back().dict && t.type != Type::DictClose) {
                Frame& frame = frames_.back();
                if (frame.at_key) {
                    // ID in key position ends an inline image's dictionary; its data is handled at
                    // once and the lexer resumes after EI.
                    if (frame.inline_image && t.type == Type::Word && t.text == "ID") {
                        if (auto fault = inline_image()) return fault;
                        if (budget_.spent()) return std::nullopt;
                        continue;
                    }
                    if (t.type != Type::Name) return std::string("chiave di dizionario che non è un nome");
                    keys_.push_back(t.text);
                    // Only keys of the image dictionary itself reach size_, since nested
                    // containers have frames of their own.
                    if (frame.inline_image) size_.key = t.text;
                } else if (frame.inline_image) {
                    size_.value(t);
                }
                frame.at_key = !frame.at_key;
            } else if (size_.space_array && frames_.size() == image_depth_ + 1) {
                // The first name of an array colour space gives its family.
                if (t.type == Type::Name) size_.components = ImageSize::components_of(t.text);
                // Cleared on the array's first token whatever it is, so only a leading name gives
                // the family: [/Indexed /DeviceRGB 255 <00>] gives one component.
                size_.space_array = false;
            }
            switch (t.type) {
            case Type::ArrayOpen:
            case Type::DictOpen:
                if (frames_.size() >= kMaxDepth) return std::string("annidamento troppo profondo");
                // A new dictionary waits for a key; a container counts as one operand only when it
                // closes at the top level.
                frames_.push_back({t.type == Type::DictOpen, false, true, keys_.size()});
                continue;
            case Type::ArrayClose:
            case Type::DictClose:
                if (auto fault = close(t.type == Type::DictClose)) return fault;
                continue;
            case Type::Word:
                if (frames_.empty()) {
                    if (auto fault = operate(t.text)) return fault;
                    continue;
                }
                // Inside an array or a dictionary only the keywords belong; an operator there is taken
                // as a reader takes it, as an operand that the operator after it judges.
                if (!is_keyword(t.text) && !find_operator(t.text))
                    return fmt::format("parola sconosciuta '{}' in un array o dizionario", t.text);
                break;
            default:
                break;
            }
            // Numbers, strings and names at the top level wait as operands; inside a container
            // they belong to it.
            if (frames_.empty()) add_operand();
        }
    }

    // Counted only as far as any operator could take.
    void add_operand() { operands_ = std::min(operands_ + 1, 64); }

private:
    std::optional<std::string> close(bool dict) {
        // A closer must match the top frame's kind, and the inline image dictionary cannot be
        // closed by >>.
        if (frames_.empty() || frames_.back().dict != dict || frames_.back().inline_image)
            return std::string(dict ? "'>>' senza dizionario aperto" : "']' senza array aperto");
        const Frame frame = frames_.back();
        if (dict) {
            // at_key false means a key still waits for its value, as in << /A >>.
            if (!frame.at_key) return std::string("dizionario senza l'ultimo valore");
            const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys_from);
            // Sorting only this dictionary's keys puts equal ones side by side; keys compare as
            // raw text, so /A and /#41 differ. The resize then drops them, leaving outer
            // dictionaries' keys in place.
            std::sort(first, keys_.end());
            if (std::adjacent_find(first, keys_.end()) != keys_.end())
                return std::string("chiave ripetuta in un dizionario");
            keys_.resize(frame.keys_from);
        }
        frames_.pop_back();
        // A container closed at the top level is one operand.
        if (frames_.empty()) add_operand();
        return std::nullopt;
    }

    std::optional<std::string> operate(std::string_view word) {
        if (is_keyword(word)) {
            add_operand();
            return std::nullopt;
        }
        // Against the table, 1 2 3 m passes since m takes a fixed two and readers take the last
        // two, while 1 2 3 4 5 sc fails as sc takes one to four.
        const Operator* op = find_operator(word);
        // The count is cleared before any check, so even an unknown operator allowed inside BX ...
        // EX consumes the operands before it.
        const int operands = operands_;
        operands_ = 0;
        if (!op) {
            if (compatibility_ > 0) return std::nullopt;
            return fmt::format("operatore sconosciuto '{}'", word);
        }
        // Readers take the last operands of an operator given too many, but for those that take a
        // varying number.
        if (operands < op->least || (operands > op->most && op->least != op->most))
            return fmt::format("'{}' con {} operandi invece di {}", word, operands,
                               op->least == op->most ? fmt::format("{}", op->least)
                                                     : fmt::format("da {} a {}", op->least, op->most));
        // BX nests; an EX with none open is ignored.
        if (word == "BX") {
            ++compatibility_;
        } else if (word == "EX") {
            if (compatibility_ > 0) --compatibility_;
        } else if (word == "BI") {
            // image_depth_ is the frame count with the image dictionary on top, dict_start_ the
            // position just after BI, and size_ starts afresh for this image.
            frames_.push_back({true, true, true, keys_.size()});
            image_depth_ = frames_.size();
            dict_start_ = lexer_.pos();
            size_ = {};
        } else if (word == "ID" || word == "EI") {
            // ID and EI belong inside an inline image, where Scan handles them itself.
            return fmt::format("'{}' fuori da un'immagine in linea", word);
        }
        return std::nullopt;
    }

    // At the "ID" that ends an inline image's dictionary: finds where its data ends and has it judged.
    std::optional<std::string> inline_image() {
        // What the check of each candidate end costs, at most.
        constexpr std::uint64_t kCandidateWork = 1024;
        // The lexer has just read the two characters of ID, so this is where ID begins.
        const std::size_t id = lexer_.pos() - 2;
        const std::size_t keys_from = frames_.back().keys_from;
        {
            // Same duplicate check as close(), since this dictionary never reaches close().
            const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(keys_from);
            std::sort(first, keys_.end());
            if (std::adjacent_find(first, keys_.end()) != keys_.end())
                return std::string("chiave ripetuta nel dizionario di un'immagine in linea");
            keys_.resize(keys_from);
        }
        frames_.pop_back();
        std::size_t start = lexer_.pos();
        // One whitespace byte after ID separates it from the data and is not part of it.
        if (start < text_.size() && is_space(text_[start])) ++start;
        std::optional<std::size_t> end;   // of the data
        std::size_t resume = 0;           // after EI
        // Data of a size the dictionary gives is followed by EI, after spaces.
        auto sized = [&](std::size_t from, std::uint64_t bytes) {
            // Comparing with the remaining size keeps from + bytes from overflowing. From 100 with
            // 60 bytes the data runs to 160, EI follows any whitespace, and resume is two past EI.
            if (from > text_.size() || bytes > text_.size() - from) return false;
            std::size_t at = from + bytes;
            while (at < text_.size() && is_space(text_[at])) ++at;
            if (text_.substr(at, 2) != "EI" || (at + 2 < text_.size() && is_regular(text_[at + 2]))) return false;
            start = from;
            end = from + bytes;
            resume = at + 2;
            return true;
        };
        // Only a size known from the dictionary is tried, then one byte later when ID ended with
        // CR LF; if neither fits, the search below finds the end.
        if (const std::uint64_t bytes = size_.bytes(); bytes > 0 && !sized(start, bytes)) {
            // Some writers end "ID" with CR LF.
            if (start < text_.size() && text_[start - 1] == '\r' && text_[start] == '\n') sized(start + 1, bytes);
        }
        // Tries each EI from the data's start until ends_image accepts one; each try costs
        // kCandidateWork, and an exhausted budget gives nothing so run() stops.
        for (std::size_t at = start; !end;) {
            at = text_.find("EI", at);
            if (at == std::string_view::npos) return std::string("immagine in linea senza EI");
            if (!budget_.work(kCandidateWork)) return std::nullopt;
            if (ends_image(text_, at)) {
                // The byte before EI is the whitespace ends_image requires and is left out; an EI
                // right at the data's start gives empty data.
                end = at > start ? at - 1 : at;
                resume = at + 2;
            }
            ++at;
        }
        // Scanning resumes after EI, so the image data is never tokenised.
        lexer_.seek(resume);
        // The dictionary text runs from just after BI to just before ID, whitespace included; the
        // ImageCheck's answer is the fault returned.
        const InlineImage image{text_.substr(dict_start_, id - dict_start_), text_.substr(start, *end - start)};
        return images_(image);
    }

    std::string_view text_;
    Lexer lexer_;
    Budget& budget_;
    // Held by reference: the budget and the image check must outlive the scan.
    const ImageCheck& images_;
    std::vector<Frame> frames_;
    std::vector<std::string_view> keys_;
    // Operands waiting at the top level, capped at 64 by add_operand.
    int operands_ = 0;
    // How many BX are open.
    int compatibility_ = 0;
    // The inline image being read.
    std::size_t image_depth_ = 0;
    std::size_t dict_start_ = 0;
    ImageSize size_;
};

}  // namespace

std::optional<std::string> check(std::string_view text, Budget& budget, const ImageCheck& images) {
    return Scan(text, budget, images).run();
}

}  // namespace orvane::core::pdf::content
