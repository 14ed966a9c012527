// The command-line tool's edit of some fields of one reader of a manifest,
// under the update's file lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/manifest_check.hpp"
#include "schema/records.hpp"
#include "schema/validate.hpp"

namespace corvane {

// A field's new value: unset, a text or an unsigned integer. The caller
// makes the alternative of the field's kind: a text for a text field, a
// number for an integer field.
using FieldValue = std::variant<std::monostate, std::string, std::uint64_t>;

struct FieldChange {
    std::size_t field;  // index into kReaderFields
    FieldValue value;
};

// Why a change cannot be made, checked as decoding checks a value: a number
// must fit the field's width ("invalid value: integer `N`, expected u32"),
// and only an optional field can be unset.
std::optional<std::string> change_error(const FieldChange& change);

enum class EditKind : std::uint8_t {
    Set,     // change fields of a reader (a reader not in the manifest is added)
    Add,     // a new reader; one with the id refuses
    Remove,  // take a reader out
};

// The refusals of an add and a remove, which both forms of the edit share.
inline constexpr std::string_view kReaderExists = "the manifest has a reader with this id; set changes it";
inline constexpr std::string_view kNoSuchReader = "no reader with this id";

// The rule that a reader names its model (check_model_name), as the edits
// keep it: a reader the edit makes (a new one, or one replaced) or whose
// model_name it sets must name its model; an edit of other fields of a reader
// whose model_name is empty keeps it as it is. `kept`: the reader the edit
// starts from (none for a new or replaced one); `meant`: the reader as it
// becomes; `changes`: the edit's changes (of either form), each naming its
// field by its place in the table. The message, or nothing.
template <class Changes>
std::optional<std::string_view> edit_model_name_refusal(const ReaderConfig* kept, const ReaderConfig& meant,
                                                        const Changes& changes) {
    const bool sets_model_name = std::ranges::any_of(
        changes, [](const auto& change) { return kReaderFields[change.field].name == "model_name"; });
    if (kept != nullptr && !sets_model_name) return std::nullopt;
    return check_model_name(meant);
}

struct ReaderEdit {
    EditKind kind = EditKind::Set;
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
// reader in the file, if there is one; an Add starts empty, a Remove takes the
// reader out) under the update's file lock (waited
// for as add_to_manifest_yaml waits, calling `wait`), and
// rewrites the file unless refused or `write` is false. Fails as
// add_to_manifest_yaml does, or with change_error's message as InvalidValue
// before the file is opened.
Result<EditOutcome> edit_reader(const std::string& path, std::string_view reader_id, const ReaderEdit& edit,
                                const WaitStep& wait = sleep_step);

}  // namespace corvane
