// The manifest check of the command-line tool: every problem of a manifest
// with its position, and the keys that decoding skips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/events.hpp"
#include "schema/key_scan.hpp"

namespace corvane {

// Where a finding stands: from its first character to just after its last.
struct Span {
    Mark start;
    Mark end;
};

// One problem of a manifest, as the check reports it.
struct CheckFinding {
    enum class Kind : std::uint8_t {
        Syntax,        // the parser stops here
        NoSection,     // no `corvane` section
        Decode,        // the document as a whole cannot be decoded
        InvalidValue,  // a value of the wrong type or out of range
        MissingField,  // a required field that does not occur
        DuplicateKey,  // a key written twice in one mapping
        UnknownKey,    // a key no record knows (decoding skips it)
        MergeKey,      // a YAML merge key, which decoding does not apply
        Validation,    // a reader breaks a rule of validation
        // A reader's model_name is empty: the keyword constructor and the
        // edits refuse such a reader, though validation does not.
        EmptyModelName,
    };
    Kind kind;
    // What is wrong, in the module's words; empty for unknown and merge keys,
    // whose words depend on the key (see `place`, `owner` and `key`).
    std::string message;
    // The text of the error that a lookup or an update raises for it, if any.
    std::optional<std::string> library_text;
    std::optional<Span> span;
    std::vector<std::string> path;  // the keys down to what it is about
    std::optional<std::string> reader;
    // Unknown and merge keys: where the key stands, and the key.
    KeyPlace place = KeyPlace::Section;
    std::string owner;
    std::string key;
    std::vector<std::string> merged;  // merge key: the fields the merge would have given
    std::string_view rule;            // validation: the rule's name
};

// Every problem of manifest text in one run, in the file's order: each
// decoding failure at its own key or value (the decoding goes on past it),
// the syntax error at which the parser stops (once; nothing that only follows
// from it), keys that no record knows and merge keys, and the validation of
// every reader of the `corvane` section, each broken rule at its field: of a
// reader with a value that fails to decode, every rule that does not read
// that field. Decodes as an update does (every server setting is required),
// and a server section as a lookup does too.
std::vector<CheckFinding> check_findings(std::string_view text);

// check_findings of a text that is checked only as a manifest, from the same
// one reading: nothing when its document has no top-level `corvane` key
// (has_manifest_key).
std::optional<std::vector<CheckFinding>> check_manifest_findings(std::string_view text);

// One reading of a text for a tool that shows it: whether it is a manifest
// (has_manifest_key), its findings if it is (check_findings), and its events
// with their end marks, for the tool's view of its structure (none for a text
// too large to be read).
struct DocumentReading {
    bool manifest = false;
    std::vector<CheckFinding> findings;
    std::optional<EventList> events;
};
DocumentReading read_document(std::string_view text);

// True when the text's document has a top-level `corvane` key (whatever else
// it holds or gets wrong).
bool has_manifest_key(std::string_view text);


}  // namespace corvane
