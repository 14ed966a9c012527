// The edit by rewriting the whole manifest from its records.
#include "schema/manifest_edit.hpp"

namespace corvane {

// A refused edit is still an outcome: it returns with `before`, the reason and the rules, ahead of
// the changes below.
Result<EditOutcome> edit_by_rewrite(ManifestUpdate& update, std::string_view reader_id, const ManifestEdit& edit) {
    EditOutcome outcome;
    outcome.before = update.text();
    auto& readers = update.section().readers_config;
    auto meant = meant_reader(readers, reader_id, edit);
    if (!meant) {
        outcome.refusal = std::move(meant.error().reason);
        outcome.refused_rules = std::move(meant.error().rules);
        return outcome;
    }
    // An engaged `meant` is the record to store; an empty one removes the reader by keeping the
    // others.
    if (meant->meant) {
        readers.insert_or_assign(std::string(reader_id), std::move(*meant->meant));
    } else {
        ReaderMap kept;
        for (const auto& [id, reader] : readers) {
            if (id != reader_id) kept.insert_or_assign(id, reader);
        }
        readers = std::move(kept);
    }
    outcome.dropped = find_unknown_keys(*update.events());
    CORVANE_TRY_ASSIGN(text, update.render());
    // Without `write` the manifest is not replaced, yet `after` still carries the rendered text.
    if (edit.write) CORVANE_TRY(update.replace(text));
    outcome.after = std::move(text);
    return outcome;
}

}  // namespace corvane
