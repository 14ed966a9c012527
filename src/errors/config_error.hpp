// The one error type of the schema layer and the texts users read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What a validation finding is about.
struct Where {
    enum class Kind : std::uint8_t { All, Field };
    Kind kind = Kind::All;
    std::string field;  // the manifest key, for Kind::Field

    static Where all() { return {}; }
    static Where of_field(std::string name) { return {Kind::Field, std::move(name)}; }
    bool operator==(const Where&) const = default;
};

// What is wrong in a validation finding.
struct ErrorType {
    enum class Kind : std::uint8_t { RequiredMissing, Invalid };
    Kind kind = Kind::RequiredMissing;
    std::string message;  // for Kind::Invalid

    static ErrorType required_missing() { return {}; }
    static ErrorType invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    bool operator==(const ErrorType&) const = default;
};

struct ValidationError {
    Where field;
    ErrorType error_type;
    bool operator==(const ValidationError&) const = default;
};

class ConfigError {
public:
    enum class Kind : std::uint8_t {
        MissingConfig,
        InvalidValue,
        FileNotFound,
        ConfigBuilder,
        Serialization,
        Validation,
        WriteFile,
    };

    static ConfigError missing_config(std::string message) { return {Kind::MissingConfig, std::move(message)}; }
    static ConfigError invalid_value(std::string message) { return {Kind::InvalidValue, std::move(message)}; }
    static ConfigError file_not_found(std::string path) { return {Kind::FileNotFound, std::move(path)}; }
    static ConfigError config_builder(std::string message) { return {Kind::ConfigBuilder, std::move(message)}; }
    static ConfigError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
    static ConfigError write_file(std::string message) { return {Kind::WriteFile, std::move(message)}; }
    // `findings` must not be empty.
    static ConfigError validation(std::vector<ValidationError> findings);

    Kind kind() const { return kind_; }
    // The text payload (every kind but Validation).
    const std::string& message() const { return message_; }
    const std::vector<ValidationError>& findings() const { return findings_; }

    // The text a Python caller reads: the kind's prefix followed by the payload.
    std::string text() const;
    // The text in front of each kind's payload.
    static std::string_view prefix(Kind kind);

private:
    ConfigError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::vector<ValidationError> findings_;
};

template <class T>
using Result = std::expected<T, ConfigError>;

// Debug renderings used in the "Validation Errors: " text.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_render(const std::vector<ValidationError>& findings);

// A position in the manifest text, counted from 0 as libyaml counts. (0, 0)
// also means "no position" in the texts (see YamlError::text).
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

// An error of the YAML layer: the parser, the emitter, or the mapping of the
// document onto the records.
class YamlError {
public:
    // A decoding error: `path` is the dotted path of the node (none for the
    // root; the empty text is the path of an empty top-level key), `mark` its position.
    static YamlError decode(std::string message, std::optional<std::string> path, std::optional<Mark> mark) {
        return YamlError(std::move(message), std::move(path), mark);
    }
    // One of the layer's own fixed messages, with neither path nor position.
    static YamlError plain(std::string message) { return YamlError(std::move(message), std::nullopt, std::nullopt); }
    // An error reported by libyaml itself, rendered with its own problem and
    // context texts and their positions.
    static YamlError library(const char* problem, std::size_t problem_offset, Mark problem_mark,
                             const char* context, Mark context_mark);

    std::string text() const;
    // The text without the position at its end (a library error's message
    // keeps the positions written into it).
    std::string text_without_position() const;

    // Where the error points, for tools that locate it: a decoding error's
    // node (line 0, column 0 included, which the text leaves out), or the
    // parser's problem position; empty for the fixed messages.
    std::optional<Mark> position() const { return mark_ ? mark_ : library_mark_; }

private:
    YamlError(std::string message, std::optional<std::string> path, std::optional<Mark> mark)
        : message_(std::move(message)), path_(std::move(path)), mark_(mark) {}

    std::string message_;
    std::optional<std::string> path_;
    std::optional<Mark> mark_;
    // A library error's problem position, already written into its message.
    std::optional<Mark> library_mark_;
};

template <class T>
using YamlResult = std::expected<T, YamlError>;

ConfigError from_yaml_error(YamlError&& error);

}  // namespace corvane

// Passing an error on. In a function that returns a Result or YamlResult:
//
//     CORVANE_TRY(read_text(node, out));           // returns the error, if any
//     CORVANE_TRY_ASSIGN(key, node_at(pos));       // `key` is the value
//
// The expression's error type must be the function's.
#define CORVANE_TRY(expression)                                                 \
    do {                                                                        \
        if (auto&& corvane_try_ = (expression); !corvane_try_) {                \
            return ::std::unexpected(::std::move(corvane_try_).error());        \
        }                                                                       \
    } while (false)

#define CORVANE_TRY_CONCAT_(a, b) a##b
#define CORVANE_TRY_NAME_(line) CORVANE_TRY_CONCAT_(corvane_try_, line)
#define CORVANE_TRY_ASSIGN(name, expression) CORVANE_TRY_ASSIGN_(name, CORVANE_TRY_NAME_(__LINE__), expression)
#define CORVANE_TRY_ASSIGN_(name, result, expression)                            \
    auto result = (expression);                                                  \
    if (!result) return ::std::unexpected(::std::move(result).error());          \
    auto name = ::std::move(*result)
