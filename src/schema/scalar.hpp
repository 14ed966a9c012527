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

// True when a YAML 1.1 reader may read a plain scalar with this text as a
// boolean, a null or a number where this manifest reads text: y/n/yes/no/
// on/off in their three cases (YAML 1.1's booleans; PyYAML leaves out the
// one-letter ones, Go's YAML 1.1 reader does not), numbers with `_` between
// digits, octal with a bare leading 0, base 60 (`12:30`). Leaning to true: a
// text quoted that need not be reads the same here.
bool yaml11_reads_as_non_text(std::string_view text);

// ---- how a text is written ----------------------------------------------------

// The style of a text scalar. Plain, as a request, is libyaml's "any style":
// plain where the text allows it, else quoted.
enum class TextStyle : unsigned char { Plain, SingleQuoted, DoubleQuoted, Literal };

// Where a scalar stands: inside a flow collection or in a block, as a
// mapping key or as a value.
struct ScalarPlace {
    bool flow = false;
    bool key = false;
};

// Whose reading a written text must survive: this manifest's, or also that
// of YAML 1.1 readers (PyYAML, yamllint), for texts written into a file
// that other tools read as it stands.
enum class Readers : unsigned char { Manifest, AlsoYaml11 };

// The writer's text rule: a text with a line feed asks for a literal block;
// one that a plain scalar would not give back as text asks for single
// quotes; any other asks for nothing in particular (Plain).
TextStyle requested_style(std::string_view text, Readers readers = Readers::Manifest);

// The style libyaml's emitter gives the text when asked for `requested` at
// `place`: plain only where the text can stand plain there, single quotes
// where they can hold it, else double quotes; a literal block only as a
// block value that can hold it.
TextStyle emitted_style(std::string_view text, TextStyle requested, ScalarPlace place);

// Whether the text holds a line break as libyaml counts them (CR, LF, NEL,
// LS, PS). libyaml's emitter writes single-quoted such a text over more than
// one line.
bool has_line_break(std::string_view text);

// Whether libyaml's emitter writes the text as an implicit key: at most 128
// bytes, on one line. It writes any other key after "? ".
bool is_simple_key(std::string_view text);

// Appends the text single- or double-quoted as libyaml's emitter writes it.
void append_quoted(std::string& out, std::string_view text, TextStyle style);

// A text as one scalar on one line, by the writer's rule, that reads back as
// that text here and to YAML 1.1 readers: a text with a line break is
// double-quoted (it would take a literal block or more than one line), and
// single quotes become double ones when `double_quotes` (for a manifest that
// quotes so). Every text that the in-place edits and the
// language server's fixes write is written so.
std::string text_scalar(std::string_view text, ScalarPlace place, bool double_quotes = false);

}  // namespace corvane::scalar
