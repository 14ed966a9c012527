// How the manifest reads a scalar's text: the null words, the booleans, the
// unsigned integers, and the words that name what a node was in a type error.
// The decoder and the writer's quoting rule share these so that what the
// writer leaves plain always reads back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::scalar {

// An unsigned integer type of the records: its largest value and its name in
// messages.
struct IntWidth {
    std::string_view name;
    std::uint64_t max = 0;
};
inline constexpr IntWidth kU16{"u16", UINT16_MAX};
inline constexpr IntWidth kU32{"u32", UINT32_MAX};
inline constexpr IntWidth kU64{"u64", UINT64_MAX};
inline constexpr IntWidth kUsize{"usize", SIZE_MAX};  // the platform's size

// The message of a value too large for its integer kind, "invalid value:
// integer `N`, expected u32", or nothing when it fits. Decoding and the
// command-line tool's edits both check a number's width with it.
std::optional<std::string> width_error(std::uint64_t value, const IntWidth& width);

// Names of the wider integer types, which only messages mention.
inline constexpr std::string_view kU128 = "u128";
inline constexpr std::string_view kI128 = "i128";

// "~", "null", "Null" or "NULL".
bool is_null_word(std::string_view text);

std::optional<bool> parse_bool(std::string_view text);

// An unsigned integer as the manifest writes one: one optional leading '+',
// decimal digits without leading zeros, or a 0x/0o/0b prefix and digits.
// Empty when the text is no such number or does not fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// True when the text has the form parse_unsigned reads, whatever its size up
// to 128 bits: the command-line tool tells a number too large for its field
// from a text that is no number.
bool has_unsigned_form(std::string_view text);

// Appends what a plain scalar with this text is, as told in a type error:
// "unit value", "boolean `true`", "integer `5`", "floating point `2.0`",
// "string \"abc\"" and so on.
void describe_plain(std::string& out, std::string_view text);

// Appends the description of a text that was quoted: string "…".
void describe_string(std::string& out, std::string_view text);

// True when a plain scalar with this text would read back as something other
// than text: a null word, a boolean, an integer in any form, a finite float, .inf,
// .nan or a run of digits with a leading zero.
bool reads_as_non_text(std::string_view text);

// True when YAML 1.1's resolver (PyYAML's, yamllint's) reads a plain scalar
// with this text as a boolean, a null or a number where this manifest reads
// text: yes/no/on/off in their three cases, numbers with `_` between digits,
// octal with a bare leading 0, base 60 (`12:30`). Leaning to true: a text
// quoted that need not be reads the same here. The one-letter y and n, which
// PyYAML and yamllint read as text, stay plain.
bool yaml11_reads_as_non_text(std::string_view text);

// A text as a scalar that reads back as that text, here and to YAML 1.1
// readers: plain where it can be, else single-quoted (double-quoted when
// `double_quotes`, as for a manifest that quotes so), else double-quoted with
// escapes; `flow` for a value inside a flow collection. Every text that the
// in-place edits and the language server's fixes write is written so.
std::string text_scalar(std::string_view text, bool flow, bool double_quotes = false);

}  // namespace corvane::scalar
