// What the command-line tool needs beyond the public module: every problem of
// a manifest with its position, and the edit of some fields of one reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/records.hpp"

namespace corvane {

// The keys of a manifest section, in order.
inline constexpr std::array<std::string_view, 2> kSectionKeys = {kServerSectionKey, kReadersSectionKey};

// ---- checking ---------------------------------------------------------------

// A failure of decoding, as a Python caller reads it, and where it points.
struct LocatedError {
    std::string text;
    std::optional<Mark> mark;
};

// Where a key that no record knows stands.
enum class KeyPlace : std::uint8_t { Section, Server, Reader };

struct UnknownKey {
    KeyPlace place;
    std::string owner;  // the section's top-level key, or the reader id
    std::string key;
    Mark mark;
};

struct CheckedReader {
    std::string id;
    std::optional<Mark> mark;               // where its id stands in the readers map
    std::optional<std::string> validation;  // the text of its validation failure
};

struct CheckReport {
    std::optional<LocatedError> lookup_error;  // decoding as a lookup does
    std::optional<LocatedError> update_error;  // decoding as an update does
    std::vector<CheckedReader> readers;        // the readers a lookup decodes, in file order
    std::vector<UnknownKey> unknown_keys;      // under the `corvane` section, in file order
};

// Decodes manifest text in both forms, validates every reader, and finds the
// keys that no record knows, which decoding skips.
CheckReport check_manifest_text(std::string_view text);

// The keys under the `corvane` section that no record knows, in file order.
std::vector<UnknownKey> find_unknown_keys(std::string_view text);

// ---- editing one reader -----------------------------------------------------

// A field's new value: unset, a text or an unsigned integer.
using FieldValue = std::variant<std::monostate, std::string, std::uint64_t>;

struct FieldChange {
    std::size_t field;  // index into kReaderFields
    FieldValue value;
};

// "boolean", "integer" or "text".
std::string_view value_kind(const ServerField& field);

// Why a change cannot be made, checked as decoding checks a value: a number
// must fit the field's width ("invalid value: integer `N`, expected u32"), a
// value must be of the field's kind, and only an optional field can be unset.
std::optional<std::string> change_error(const FieldChange& change);

struct ReaderEdit {
    std::vector<FieldChange> changes;
    bool replace = false;   // start from an empty reader, not the one in the file
    bool validate = true;   // refuse a reader that fails validation
    bool write = true;      // false: compute the new text only
};

struct EditOutcome {
    // Without `write`: the manifest's text as read, and its new text (empty
    // when refused).
    std::string before;
    std::string after;
    std::optional<std::string> refusal;  // why the reader was refused; nothing is written then
    std::vector<UnknownKey> dropped;     // keys the rewrite leaves out, as no record holds them
};

// Changes the reader `reader_id` of the manifest at `path` (starting from the
// reader in the file, if there is one) under the update's file lock (waited
// for as add_to_manifest_yaml waits, calling `wait`), and
// rewrites the file unless refused or `write` is false. Fails as
// add_to_manifest_yaml does, or with change_error's message as InvalidValue
// before the file is opened.
Result<EditOutcome> edit_reader(const std::string& path, std::string_view reader_id, const ReaderEdit& edit,
                                const WaitStep& wait = sleep_step);

}  // namespace corvane
