#include "schema/scalar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "errors/config_error.hpp"

namespace corvane::scalar {

namespace {

using u128 = unsigned __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c, int radix) {
    int value;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        value = c - 'A' + 10;
    } else {
        return -1;
    }
    return value < radix ? value : -1;
}

// Digits of one radix, at least one, no sign; fails on overflow past `max`.
std::optional<u128> parse_digits(std::string_view digits, int radix, u128 max) {
    if (digits.empty()) return std::nullopt;
    u128 value = 0;
    for (char c : digits) {
        const int d = digit_value(c, radix);
        if (d < 0) return std::nullopt;
        if (value > (max - static_cast<u128>(d)) / static_cast<u128>(radix)) return std::nullopt;
        value = value * static_cast<u128>(radix) + static_cast<u128>(d);
    }
    return value;
}

// A leading zero followed only by decimal digits ("007", "-00") is text.
bool digits_but_not_number(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.size() < 2 || text.front() != '0') return false;
    for (char c : text.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::optional<int> radix_prefix(std::string_view text) {
    if (text.size() < 2 || text[0] != '0') return std::nullopt;
    switch (text[1]) {
        case 'x': return 16;
        case 'o': return 8;
        case 'b': return 2;
        default: return std::nullopt;
    }
}

std::optional<u128> parse_unsigned_up_to(std::string_view text, u128 max) {
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (const auto radix = radix_prefix(rest)) {
        std::string_view digits = rest.substr(2);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
        if (auto value = parse_digits(digits, *radix, max)) return value;
        // A failed prefixed number is no decimal number either.
        return std::nullopt;
    }
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) return std::nullopt;
    if (digits_but_not_number(text)) return std::nullopt;
    return parse_digits(rest, 10, max);
}

// A negative integer "-N" or "-0x…"; the magnitude must be at most `max_magnitude`.
std::optional<u128> parse_negative_magnitude(std::string_view text, u128 max_magnitude) {
    if (text.empty() || text.front() != '-') return std::nullopt;
    std::string_view rest = text.substr(1);
    if (const auto radix = radix_prefix(rest)) {
        return parse_digits(rest.substr(2), *radix, max_magnitude);
    }
    if (digits_but_not_number(text)) return std::nullopt;
    return parse_digits(rest, 10, max_magnitude);
}

void append_u128(std::string& out, u128 value) {
    char buffer[40];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.append(p, end);
}

// A decimal float as a float parser accepts it: [sign] digits [. digits] [exp],
// with at least one mantissa digit; or inf/infinity/nan in any case.
bool float_syntax(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

bool is_inf_word(std::string_view t) { return t == ".inf" || t == ".Inf" || t == ".INF"; }
bool is_nan_word(std::string_view t) { return t == ".nan" || t == ".NaN" || t == ".NAN"; }

std::optional<double> parse_float(std::string_view text) {
    std::string_view unsigned_part = text;
    if (!text.empty() && text.front() == '+') {
        unsigned_part.remove_prefix(1);
        if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
            return std::nullopt;
        }
    }
    if (is_inf_word(unsigned_part)) return HUGE_VAL;
    if (text.size() > 1 && text.front() == '-' && is_inf_word(text.substr(1))) return -HUGE_VAL;
    if (is_nan_word(text)) return std::nan("");
    if (!float_syntax(unsigned_part)) return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(unsigned_part.data() + (unsigned_part.front() == '+' ? 1 : 0),
                                        unsigned_part.data() + unsigned_part.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow to zero is a value; overflow is infinite and so no number.
        std::string copy(unsigned_part);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// The shortest digits that read back as `value`, in positional notation
// (never an exponent), with ".0" added when no fraction shows.
void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (negative) out += '-';
    const int n = static_cast<int>(digits.size());
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
        out += ".0";
    } else if (exponent >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

constexpr u128 kU64Max = UINT64_MAX;
constexpr u128 kU128Max = ~static_cast<u128>(0);
constexpr u128 kI64MinMagnitude = static_cast<u128>(1) << 63;
constexpr u128 kI128MinMagnitude = static_cast<u128>(1) << 127;

}  // namespace

bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

bool has_unsigned_form(std::string_view text) {
    return parse_unsigned_up_to(text, ~static_cast<u128>(0)).has_value();
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // Most numbers in a manifest are short decimals: at most 19 digits cannot
    // overflow 64 bits, so they need no overflow test and no wide arithmetic.
    if (!text.empty() && text.size() <= 19 && (text.front() != '0' || text.size() == 1)) {
        std::uint64_t value = 0;
        bool digits = true;
        for (char c : text) {
            if (!is_digit(c)) {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits) return value;
    }
    if (auto value = parse_unsigned_up_to(text, kU64Max)) return static_cast<std::uint64_t>(*value);
    return std::nullopt;
}

std::optional<std::string> width_error(std::uint64_t value, const IntWidth& width) {
    if (value <= width.max) return std::nullopt;
    std::string message = "invalid value: integer `";
    message += std::to_string(value);
    message += "`, expected ";
    message += width.name;
    return message;
}

void describe_string(std::string& out, std::string_view text) {
    out += "string ";
    append_debug_quoted(out, text);
}

void describe_plain(std::string& out, std::string_view text) {
    if (text.empty() || is_null_word(text)) {
        out += "unit value";
        return;
    }
    if (const auto b = parse_bool(text)) {
        out += *b ? "boolean `true`" : "boolean `false`";
        return;
    }
    if (const auto value = parse_unsigned_up_to(text, kU64Max)) {
        out += "integer `";
        append_u128(out, *value);
        out += '`';
        return;
    }
    if (const auto magnitude = parse_negative_magnitude(text, kI64MinMagnitude)) {
        out += "integer `";
        if (*magnitude != 0) out += '-';
        append_u128(out, *magnitude);
        out += '`';
        return;
    }
    if (const auto value = parse_unsigned_up_to(text, kU128Max)) {
        out += "integer `";
        append_u128(out, *value);
        out += "` as ";
        out += kU128;
        return;
    }
    if (const auto magnitude = parse_negative_magnitude(text, kI128MinMagnitude)) {
        out += "integer `";
        if (*magnitude != 0) out += '-';
        append_u128(out, *magnitude);
        out += "` as ";
        out += kI128;
        return;
    }
    if (!digits_but_not_number(text)) {
        if (const auto value = parse_float(text)) {
            out += "floating point `";
            append_float(out, *value);
            out += '`';
            return;
        }
    }
    describe_string(out, text);
}

bool reads_as_non_text(std::string_view text) {
    if (text.empty() || is_null_word(text) || parse_bool(text)) return true;
    std::string_view rest = text;
    if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
    if (is_inf_word(rest) || is_nan_word(text)) return true;
    if (const auto radix = radix_prefix(rest)) {
        std::string_view digits = rest.substr(2);
        if (digits.empty()) return false;
        for (char c : digits) {
            if (digit_value(c, *radix) < 0) return false;
        }
        return true;
    }
    // Decimal integers of any length and leading-zero runs.
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), is_digit)) return true;
    // A decimal float only when finite: 1e400 is no float and reads back as text.
    return float_syntax(text) && parse_float(text).has_value();
}

namespace {

bool is_word_in_three_cases(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size() || text.empty()) return false;
    const auto upper = [](char c) { return static_cast<char>(c - 'a' + 'A'); };
    bool same = true;       // yes
    bool capital = true;    // Yes
    bool all_upper = true;  // YES
    for (std::size_t i = 0; i < text.size(); ++i) {
        same = same && text[i] == lower[i];
        capital = capital && text[i] == (i == 0 ? upper(lower[i]) : lower[i]);
        all_upper = all_upper && text[i] == upper(lower[i]);
    }
    return same || capital || all_upper;
}

// Digits of the radix with `_` anywhere among them, at least one digit.
bool digits_with_underscores(std::string_view text, int radix) {
    bool digit = false;
    for (char c : text) {
        if (c == '_') continue;
        if (digit_value(c, radix) < 0) return false;
        digit = true;
    }
    return digit;
}

// `:`-separated base-60 parts after the first, each one or two digits.
bool base60_parts(std::string_view text) {
    if (text.empty()) return false;
    while (!text.empty()) {
        if (text.front() != ':') return false;
        text.remove_prefix(1);
        std::size_t n = 0;
        while (n < text.size() && n < 2 && is_digit(text[n])) ++n;
        if (n == 0 || (n == 2 && text[0] > '5')) return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace

bool yaml11_reads_as_non_text(std::string_view text) {
    for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}) {
        if (is_word_in_three_cases(text, word)) return true;
    }
    if (text.empty() || text == "~") return true;
    std::string_view rest = text;
    if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.starts_with("0b")) return digits_with_underscores(rest.substr(2), 2);
    if (rest.starts_with("0x")) return digits_with_underscores(rest.substr(2), 16);
    // Decimal or octal digits and `_`, then base-60 parts, a fraction or an
    // exponent after a fraction: an integer or a float.
    const std::size_t whole_end = std::min(rest.find_first_not_of("0123456789_"), rest.size());
    const std::string_view whole = rest.substr(0, whole_end);
    std::string_view tail = rest.substr(whole_end);
    const bool has_digit = whole.find_first_of("0123456789") != std::string_view::npos;
    if (tail.empty()) return has_digit;
    const std::size_t dot = tail.find('.');
    const std::string_view base60 = tail.substr(0, dot);
    if (!base60.empty() && !(has_digit && base60_parts(base60))) return false;
    if (dot == std::string_view::npos) return true;
    std::string_view fraction = tail.substr(dot + 1);
    const std::size_t fraction_end = std::min(fraction.find_first_not_of("0123456789_"), fraction.size());
    if (!has_digit && fraction_end == 0) return rest.size() == 4 && is_inf_word(rest);  // ".inf", not "."
    fraction.remove_prefix(fraction_end);
    if (fraction.empty()) return true;
    // An exponent: e or E, a sign, digits.
    if (fraction.size() < 3 || (fraction[0] != 'e' && fraction[0] != 'E') || (fraction[1] != '+' && fraction[1] != '-')) {
        return false;
    }
    return std::all_of(fraction.begin() + 2, fraction.end(), is_digit);
}


// ---- how a text is written ---------------------------------------------------
//
// libyaml's emitter decides a scalar's style from an analysis of its
// characters; the same analysis, written once here, lets the direct writer
// write the emitter's bytes and the in-place edits write what the writer
// would. fuzz_writer holds both to libyaml's emitter.

namespace {

std::uint32_t byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0U;
}

std::size_t width_at(std::string_view s, std::size_t i) {
    const auto c = byte_at(s, i);
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// libyaml's printable characters: line feed, printable ASCII, and of the
// rest U+00A0..U+D7FF and U+E000..U+FFFD without the byte-order mark; so
// every control character, NEL and everything beyond U+FFFF is not.
bool printable_at(std::string_view s, std::size_t i) {
    const auto c = byte_at(s, i);
    const auto next = byte_at(s, i + 1);
    if (c == 0x0A || (c >= 0x20 && c <= 0x7E)) return true;
    if (c == 0xC2) return next >= 0xA0;
    if (c > 0xC2 && c < 0xED) return true;
    if (c == 0xED) return next < 0xA0;
    if (c == 0xEE) return true;
    if (c == 0xEF) {
        const auto third = byte_at(s, i + 2);
        return !(next == 0xBB && third == 0xBF) && !(next == 0xBF && (third == 0xBE || third == 0xBF));
    }
    return false;
}

// Line breaks as libyaml counts them: CR, LF, NEL, LS and PS.
bool break_at(std::string_view s, std::size_t i) {
    const auto c = byte_at(s, i);
    if (c == '\r' || c == '\n') return true;
    if (c == 0xC2) return byte_at(s, i + 1) == 0x85;
    return c == 0xE2 && byte_at(s, i + 1) == 0x80 && (byte_at(s, i + 2) == 0xA8 || byte_at(s, i + 2) == 0xA9);
}

// A blank, a break, or the end of the text.
bool blank_or_end_at(std::string_view s, std::size_t i) {
    return i >= s.size() || s[i] == ' ' || s[i] == '\t' || break_at(s, i);
}

struct Analysis {
    bool multiline = false;
    bool flow_plain = true;
    bool block_plain = true;
    bool single_quoted = true;
    bool block = true;
};

// Printable ASCII that is never an indicator, inside a text or at its start:
// a text made only of these is plain anywhere, and most texts of a manifest
// are (names, hosts, levels), so they skip the analysis below.
constexpr auto kQuiet = [] {
    std::array<unsigned char, 256> table{};
    for (int c = '!'; c <= '~'; ++c) table[static_cast<std::size_t>(c)] = 2;  // 2: also first
    for (unsigned char c : std::string_view(",?[]{}:")) table[c] = 0;
    for (unsigned char c : std::string_view("#&*!|>'\"%@`-.")) table[c] = 1;  // 1: only inside
    return table;
}();

bool quiet(std::string_view s) {
    if (s.empty() || kQuiet[static_cast<unsigned char>(s.front())] != 2) return false;
    for (char c : s) {
        if (kQuiet[static_cast<unsigned char>(c)] == 0) return false;
    }
    return true;
}

Analysis analyze(std::string_view s) {
    Analysis a;
    if (quiet(s)) return a;
    if (s.empty()) {
        a.flow_plain = false;
        a.block = false;
        return a;
    }
    bool block_indicators = s.starts_with("---") || s.starts_with("...");
    bool flow_indicators = block_indicators;
    bool line_breaks = false, special = false;
    bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
    bool break_space = false, space_break = false, previous_space = false, previous_break = false;
    bool preceded_by_blank = true;
    bool followed_by_blank = blank_or_end_at(s, width_at(s, 0));
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const std::size_t n = width_at(s, i);
        if (i == 0) {
            if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) {
                flow_indicators = block_indicators = true;
            }
            if (c == '?' || c == ':') {
                flow_indicators = true;
                if (followed_by_blank) block_indicators = true;
            }
            if (c == '-' && followed_by_blank) flow_indicators = block_indicators = true;
        } else {
            if (std::string_view(",?[]{}").find(c) != std::string_view::npos) flow_indicators = true;
            if (c == ':') {
                flow_indicators = true;
                if (followed_by_blank) block_indicators = true;
            }
            if (c == '#' && preceded_by_blank) flow_indicators = block_indicators = true;
        }
        if (!printable_at(s, i)) special = true;
        const bool is_break = break_at(s, i);
        if (is_break) line_breaks = true;
        if (c == ' ') {
            if (i == 0) leading_space = true;
            if (i + n == s.size()) trailing_space = true;
            if (previous_break) break_space = true;
            previous_space = true;
            previous_break = false;
        } else if (is_break) {
            if (i == 0) leading_break = true;
            if (i + n == s.size()) trailing_break = true;
            if (previous_space) space_break = true;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = previous_break = false;
        }
        preceded_by_blank = blank_or_end_at(s, i);
        i += n;
        if (i < s.size()) followed_by_blank = blank_or_end_at(s, i + width_at(s, i));
    }
    a.multiline = line_breaks;
    if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
    if (trailing_space) a.block = false;
    if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
    if (space_break || special) a.flow_plain = a.block_plain = a.single_quoted = a.block = false;
    if (line_breaks) a.flow_plain = a.block_plain = false;
    if (flow_indicators) a.flow_plain = false;
    if (block_indicators) a.block_plain = false;
    return a;
}

}  // namespace

TextStyle requested_style(std::string_view text, Readers readers) {
    if (text.find('\n') != std::string_view::npos) return TextStyle::Literal;
    if (reads_as_non_text(text)) return TextStyle::SingleQuoted;
    if (readers == Readers::AlsoYaml11 && yaml11_reads_as_non_text(text)) return TextStyle::SingleQuoted;
    return TextStyle::Plain;
}

TextStyle emitted_style(std::string_view text, TextStyle requested, ScalarPlace place) {
    const Analysis a = analyze(text);
    TextStyle style = requested;
    if (place.key && a.multiline) style = TextStyle::DoubleQuoted;
    if (style == TextStyle::Plain) {
        if (!(place.flow ? a.flow_plain : a.block_plain)) style = TextStyle::SingleQuoted;
        if (text.empty() && (place.flow || place.key)) style = TextStyle::SingleQuoted;
    }
    if (style == TextStyle::SingleQuoted && !a.single_quoted) style = TextStyle::DoubleQuoted;
    if (style == TextStyle::Literal && (!a.block || place.flow || place.key)) style = TextStyle::DoubleQuoted;
    return style;
}

bool has_line_break(std::string_view text) {
    // Every break begins with CR, LF, 0xC2 (NEL) or 0xE2 (LS, PS).
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c == '\r' || c == '\n' || c == 0xC2 || c == 0xE2) && break_at(text, i)) return true;
    }
    return false;
}

bool is_simple_key(std::string_view text) { return text.size() <= 128 && !has_line_break(text); }

void append_quoted(std::string& out, std::string_view s, TextStyle style) {
    if (style == TextStyle::SingleQuoted) {
        out += '\'';
        for (char c : s) {
            out += c;
            if (c == '\'') out += '\'';
        }
        out += '\'';
        return;
    }
    // Double-quoted, escaped as libyaml escapes: what is not printable, the
    // byte-order mark, line breaks, the quote and the backslash.
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = std::min(width_at(s, i), s.size() - i);
        const auto c = byte_at(s, i);
        const bool bom = c == 0xEF && byte_at(s, i + 1) == 0xBB && byte_at(s, i + 2) == 0xBF;
        if (printable_at(s, i) && !bom && !break_at(s, i) && c != '"' && c != '\\') {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1FU) : n == 3 ? (c & 0x0FU) : (c & 0x07U);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3FU);
        i += n;
        out += '\\';
        switch (cp) {
            case 0x00: out += '0'; continue;
            case 0x07: out += 'a'; continue;
            case 0x08: out += 'b'; continue;
            case 0x09: out += 't'; continue;
            case 0x0A: out += 'n'; continue;
            case 0x0B: out += 'v'; continue;
            case 0x0C: out += 'f'; continue;
            case 0x0D: out += 'r'; continue;
            case 0x1B: out += 'e'; continue;
            case 0x22: out += '"'; continue;
            case 0x5C: out += '\\'; continue;
            case 0x85: out += 'N'; continue;
            case 0xA0: out += '_'; continue;
            case 0x2028: out += 'L'; continue;
            case 0x2029: out += 'P'; continue;
            default: break;
        }
        const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
        out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    }
    out += '"';
}

std::string text_scalar(std::string_view text, ScalarPlace place, bool double_quotes) {
    TextStyle style = emitted_style(text, requested_style(text, Readers::AlsoYaml11), place);
    // A line break is written escaped on one line: a block scalar, or a
    // quoted text over lines, would need the indentation of wherever the
    // value stands.
    if (style == TextStyle::Literal || (style == TextStyle::SingleQuoted && (double_quotes || has_line_break(text)))) {
        style = TextStyle::DoubleQuoted;
    }
    if (style == TextStyle::Plain) return std::string(text);
    std::string out;
    append_quoted(out, text, style);
    return out;
}

}  // namespace corvane::scalar
