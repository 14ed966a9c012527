#include "schema/reader_edit.hpp"

#include <type_traits>

#include "schema/manifest.hpp"
#include "schema/validate.hpp"

namespace corvane {

std::optional<std::string> change_error(const FieldChange& change) {
    const ReaderField& field = kReaderFields[change.field];
    if (std::holds_alternative<std::monostate>(change.value)) {
        if (!field.required) return std::nullopt;
        return "a required field cannot be unset";
    }
    if (const auto* number = std::get_if<std::uint64_t>(&change.value)) return scalar::width_error(*number, field.kind);
    return std::nullopt;
}

namespace {

// Applies a change that change_error accepts.
void apply(ReaderConfig& reader, const FieldChange& change) {
    std::visit(
        [&](auto m) {
            auto& member = reader.*m;
            using Member = std::remove_reference_t<decltype(member)>;
            using T = typename ValueType<Member>::type;
            if (std::holds_alternative<std::monostate>(change.value)) {
                if constexpr (!std::is_same_v<Member, T>) member.reset();
            } else if constexpr (std::is_same_v<T, std::string>) {
                member = std::get<std::string>(change.value);
            } else {
                member = static_cast<T>(std::get<std::uint64_t>(change.value));
            }
        },
        kReaderFields[change.field].member);
}

// Renders the changed manifest, and writes it unless `edit` only asks for the text.
Result<EditOutcome> finish(const ManifestUpdate& update, const ReaderEdit& edit, EditOutcome outcome) {
    outcome.dropped = find_unknown_keys(*update.events());
    CORVANE_TRY_ASSIGN(text, update.render());
    if (edit.write) {
        CORVANE_TRY(update.replace(text));
    } else {
        outcome.after = std::move(text);
    }
    return outcome;
}

}  // namespace

Result<EditOutcome> edit_reader(const std::string& path, std::string_view reader_id, const ReaderEdit& edit,
                                const WaitStep& wait) {
    for (const auto& change : edit.changes) {
        if (auto error = change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " +
                                                              *error));
        }
    }
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait, UpdateRead::RecordsAndEvents));

    EditOutcome outcome;
    if (!edit.write) outcome.before = update.text();
    const ReaderConfig* existing = update.section().readers_config.find(reader_id);
    if (edit.kind == EditKind::Add && existing != nullptr) {
        outcome.refusal = std::string(kReaderExists);
        return outcome;
    }
    if (edit.kind == EditKind::Remove) {
        if (existing == nullptr) {
            outcome.refusal = std::string(kNoSuchReader);
            return outcome;
        }
        ReaderMap kept;
        for (const auto& [id, reader] : update.section().readers_config) {
            if (id != reader_id) kept.insert_or_assign(id, reader);
        }
        update.section().readers_config = std::move(kept);
        return finish(update, edit, std::move(outcome));
    }

    ReaderConfig reader;
    if (!edit.replace && existing != nullptr) reader = *existing;
    for (const auto& change : edit.changes) apply(reader, change);

    if (auto refusal = edit_model_name_refusal(edit.replace ? nullptr : existing, reader, edit.changes)) {
        outcome.refusal = std::string(*refusal);
        return outcome;
    }
    if (edit.validate) {
        if (auto valid = validate(reader); !valid) {
            outcome.refusal = valid.error().text();
            return outcome;
        }
    }
    update.section().readers_config.insert_or_assign(std::string(reader_id), std::move(reader));
    return finish(update, edit, std::move(outcome));
}

}  // namespace corvane
