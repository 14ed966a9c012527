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

// ---- a fix: keys renamed in place --------------------------------------------

// A key to rename: `path` holds the keys from the top of the document down
// to it (the key itself last), `name` the key it becomes.
struct KeyRename {
    std::vector<std::string> path;
    std::string name;
};

struct KeyEditOutcome {
    std::string before;
    std::string after;  // the text as before when nothing is made
    // For each rename or removal, in order: why it is not made, or nothing when it is.
    std::vector<std::optional<std::string>> refused;
};

// The renames of keys in place, each made only where it changes nothing but
// that key: the key stands once in its mapping, with no anchor or tag, no
// alias reads the mapping from elsewhere, the mapping has no key of the new
// name, and the text still decodes, in lookup and in update form, wherever it
// did before (a rename whose value its new field refuses is left out). A
// read-back compares every event of the new text with the old.
Result<KeyEditOutcome> rename_keys_in_text(std::string_view text, const std::vector<KeyRename>& renames);

// The same on the file at `path`, under the update's file lock, replacing it
// as the update does when `write` and a rename is made.
Result<KeyEditOutcome> rename_keys(const std::string& path, const std::vector<KeyRename>& renames, bool write,
                                  const WaitStep& wait = sleep_step);

// A key to take out with its value: `path` as for a rename. With
// `duplicate`, the key stands more than once in its mapping and the last
// occurrence goes, where its value reads as the one before it does.
struct KeyRemoval {
    std::vector<std::string> path;
    bool duplicate = false;
};

// The removals of keys in place, each made only where nothing else changes:
// the key as for a rename, no alias elsewhere uses an anchor of the entry,
// and the text still decodes wherever it did. A read-back compares the new
// text's events with the old ones less those of the entries taken out.
Result<KeyEditOutcome> remove_keys_in_text(std::string_view text, const std::vector<KeyRemoval>& removals);

// The same on the file at `path`, under the update's file lock.
Result<KeyEditOutcome> remove_keys(const std::string& path, const std::vector<KeyRemoval>& removals, bool write,
                                   const WaitStep& wait = sleep_step);

}  // namespace corvane
