// The command-line tool's edits that keep the user's file: set, add and
// remove change only the bytes of what they change and leave every other
// byte of the manifest as it was (comments, quoting, key order, anchors,
// unknown keys, line ends, a byte-order mark).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/reader_edit.hpp"
#include "schema/records.hpp"

namespace corvane {

// One field's new value as given: a text field's text, an integer field's
// number in any form a manifest accepts (written as given), or nothing to
// unset an optional field.
struct TextChange {
    std::size_t field;  // index into kReaderFields
    std::optional<std::string> value;
};

// Why a change cannot be made, as decoding would refuse the value: a number
// in no form a manifest reads, one too wide for its field, or an unset
// required field.
std::optional<std::string> text_change_error(const TextChange& change);

struct SurgicalEdit {
    EditKind kind = EditKind::Set;
    std::vector<TextChange> changes;
    bool replace = false;  // Set: the reader holds only the given fields afterwards
    bool validate = true;  // refuse a reader that fails validation
    bool write = true;     // false: compute the new text only
};

// Where an edit cannot be made in place, and why.
struct EditBlock {
    std::string reason;
    std::size_t line = 0;  // 1-based, in the file
    // The edit was made but its text did not decode to the records meant: a
    // fault of the edit, never of the manifest.
    bool unverified = false;
};

struct SurgicalOutcome {
    std::string before;  // the text as read
    std::string after;   // the new text (equal to before when nothing changes)
    std::optional<std::string> refusal;  // the reader or the request is refused; nothing is written
    std::optional<EditBlock> blocked;    // no edit in place; nothing is written
};

// The edit of manifest text that decodes in update form, without touching a
// file. Fails only as the update form's decoding fails.
Result<SurgicalOutcome> edit_manifest_text(std::string_view text, std::string_view reader_id,
                                           const SurgicalEdit& edit);

// The edit of the manifest at `path` under the update's file lock (waited
// for as add_to_manifest_yaml waits), replacing the file as the update does
// unless refused, blocked, unchanged or `write` is false. Fails as
// add_to_manifest_yaml does, or with text_change_error's message as
// InvalidValue before the file is opened.
Result<SurgicalOutcome> edit_manifest(const std::string& path, std::string_view reader_id, const SurgicalEdit& edit,
                                      const WaitStep& wait = sleep_step);

}  // namespace corvane
