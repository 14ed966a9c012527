// The command-line tool's edits of one reader of a manifest (set, add,
// remove), under the update's file lock. One request, two ways to write it:
// in place, changing only the bytes of what changes and leaving every other
// byte as it was (comments, quoting, key order, anchors, unknown keys, line
// ends, a byte-order mark), or by rewriting the whole file from its records,
// as add_to_manifest_yaml does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/manifest.hpp"
#include "schema/key_scan.hpp"
#include "schema/records.hpp"
#include "schema/validate.hpp"

namespace corvane {

// One field's new value as given: a text field's text, an integer field's
// number in any form a manifest reads (an edit in place writes it as given),
// or nothing to unset an optional field.
struct FieldChange {
    std::size_t field;  // index into kReaderFields
    std::optional<std::string> value;
};

// Why a change cannot be made, as decoding would refuse the value: a number
// in no form a manifest reads, one too wide for its field ("invalid value:
// integer `N`, expected u32"), or an unset required field.
std::optional<std::string> change_error(const FieldChange& change);

// Puts a change that change_error accepts into the record.
void apply_change(ReaderConfig& reader, const FieldChange& change);

enum class EditKind : std::uint8_t {
    Set,     // change fields of a reader (a reader not in the manifest is added)
    Add,     // a new reader; one with the id refuses
    Remove,  // take a reader out
};

enum class EditWay : std::uint8_t {
    InPlace,  // only the bytes of what changes
    Rewrite,  // the whole file, from its records
};

struct ManifestEdit {
    EditKind kind = EditKind::Set;
    std::vector<FieldChange> changes;
    bool replace = false;   // Set: the reader holds only the given fields afterwards
    bool validate = true;   // refuse a reader that fails validation
    bool write = true;      // false: compute the new text only
    EditWay way = EditWay::InPlace;
};

// Where an edit cannot be made in place, and why.
struct EditBlock {
    std::string reason;
    std::size_t line = 0;  // 1-based, in the file
    // The edit was made but its text did not decode to the records meant: a
    // fault of the edit, never of the manifest.
    bool unverified = false;
};

struct EditOutcome {
    // The text as read and the new text: in place always (equal when nothing
    // changes), for a rewrite only without `write`.
    std::string before;
    std::string after;
    std::optional<std::string> refusal;  // the reader or the request is refused; nothing is written
    std::vector<BrokenRule> refused_rules;  // a refusal by validation: each rule the reader would break
    std::optional<EditBlock> blocked;    // in place: it cannot be made so; nothing is written
    std::vector<UnknownKey> dropped;     // rewrite: keys it leaves out, as no record holds them
};

// The refusals of an add and a remove.
inline constexpr std::string_view kReaderExists = "the manifest has a reader with this id; set changes it";
inline constexpr std::string_view kNoSuchReader = "no reader with this id";

// What an edit makes of the reader `reader_id` of `readers`, before any text
// is written: the reader it starts from (none for a new or replaced one) and
// the reader as it becomes (none for a removal), or the refusal. The refusals:
// an add of an id the manifest has, a removal of one it has not, a reader left
// with an empty model_name (a new or replaced one without it, or one whose
// model_name the edit sets empty; an edit of other fields keeps an empty one
// as it is), and with `validate` one that fails validation.
struct MeantReader {
    const ReaderConfig* existing = nullptr;
    std::optional<ReaderConfig> meant;
};
struct EditRefusal {
    std::string reason;
    std::vector<BrokenRule> rules;  // a refusal by validation: the rules broken
};
std::expected<MeantReader, EditRefusal> meant_reader(const ReaderMap& readers, std::string_view reader_id,
                                                     const ManifestEdit& edit);

// The edit of the manifest at `path` under the update's file lock (waited for
// as add_to_manifest_yaml waits, calling `wait`), replacing the file as the
// update does unless refused, blocked, unchanged or `write` is false. Fails as
// add_to_manifest_yaml does, or with change_error's message as InvalidValue
// before the file is opened.
Result<EditOutcome> edit_manifest(const std::string& path, std::string_view reader_id, const ManifestEdit& edit,
                                  const WaitStep& wait = sleep_step);

// The edit in place of manifest text, without touching a file. Fails only as
// the update form's decoding fails.
Result<EditOutcome> edit_text_in_place(std::string_view text, std::string_view reader_id, const ManifestEdit& edit);

// The two ways, for edit_manifest: the file locked and read, not decoded (in
// place), or decoded with its events kept (rewrite).
Result<EditOutcome> edit_in_place(const ManifestUpdate& update, std::string_view reader_id, const ManifestEdit& edit);
Result<EditOutcome> edit_by_rewrite(ManifestUpdate& update, std::string_view reader_id, const ManifestEdit& edit);

// ---- fixes of keys, in place ------------------------------------------------

// A fix of one key, as the rule table's fix column names it. `path` holds
// the keys from the top of the document down to the key, the key itself last.
struct KeyEdit {
    enum class Kind : std::uint8_t {
        Rename,           // the key becomes `name`
        Remove,           // the key goes, with its value
        RemoveDuplicate,  // of a key written more than once, the last goes, where its value reads as the one before
        ExpandMerge,      // a merge key `<<` gives way to the entries it merges
        Add,              // a new key, the last of `path`, with the text `value`, at the end of its mapping
    };
    Kind kind = Kind::Rename;
    std::vector<std::string> path;
    std::string name;
    std::string value;
    // Written after an added entry of a block mapping, as a comment (`# ` and
    // this), where it is not empty: what a person should know of the entry.
    // A flow mapping has it once, at the end of its line where nothing
    // follows the mapping there.
    std::string comment;
};

struct KeyEditOutcome {
    std::string before;
    std::string after;  // the text as before when nothing is made
    // For each fix, in order: why it is not made, or nothing when it is.
    std::vector<std::optional<std::string>> refused;
};

// The fixes made in place, each only where it changes nothing but what it
// fixes:
// - the key stands once in its mapping (for RemoveDuplicate, the last of
//   several), a plain or quoted scalar without anchor or tag, and no alias
//   reads its mapping from elsewhere;
// - a rename's mapping has no key of the new name;
// - a removal's entry holds no anchor that an alias elsewhere uses;
// - a merge key is plain, its value names mappings (one alias, or a sequence
//   of aliases) whose entries each stand on one line, without anchors and
//   without merge keys of their own; the entries its mapping lacks take its
//   place, as YAML's merge reads them (a key of the mapping over a merged
//   one, the first mapping named over later ones);
// - an added key's mapping is a block mapping, or a flow mapping on one
//   line, that no alias reads from elsewhere, without a merge key or a key of
//   that name; its value is written as the edits write texts.
// Of two fixes that touch the same entry, or a merge's mapping or the
// mappings it merges, or a mapping keys are added to (but for other keys
// added), the later is refused. A read-back compares every event
// of the new text with those the fixes mean, and the text must still decode,
// in lookup and in update form, wherever it did before: a fix that makes it
// fail (a rename whose value the field refuses) is left out and the others
// tried again.
Result<KeyEditOutcome> edit_keys_in_text(std::string_view text, const std::vector<KeyEdit>& edits);

// The same on the file at `path`, under the update's file lock, replacing it
// as the update does when `write` and a fix is made.
Result<KeyEditOutcome> edit_keys(const std::string& path, const std::vector<KeyEdit>& edits, bool write,
                                 const WaitStep& wait = sleep_step);

// ---- comments, in place -------------------------------------------------------

// A line's new text: `line` counts from 1, as the check's findings count
// lines; `was` is the line as it reads now and `text` as it is to read,
// without its line break (and without the byte-order mark of the first line,
// which stays). A line that no longer reads `was` is left as it is.
struct LineText {
    std::size_t line = 0;
    std::string was;
    std::string text;
};

// The lines replaced, each only where the text then reads exactly as before,
// every event alike: what changes is comments and blanks. A line whose new
// text would change what the text reads (a comment inside a quoted or block
// scalar), holds a line break, or is not in the text (or reads otherwise
// than `was`) is refused, as is a second text for one line. `refused` holds one entry per line text.
Result<KeyEditOutcome> edit_comments_in_text(std::string_view text, const std::vector<LineText>& lines);

// The same on the file at `path`, under the update's file lock.
Result<KeyEditOutcome> edit_comments(const std::string& path, const std::vector<LineText>& lines, bool write,
                                     const WaitStep& wait = sleep_step);

}  // namespace corvane
