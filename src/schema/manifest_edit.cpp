/*
 * Tests a requested change of a reader, works out the record the reader is to become, and passes
 * the edit to one of two writers. edit_manifest runs change_error on the changes before it opens
 * anything, so a bad value fails without the file being locked or read. apply_change relies on
 * that order: it uses the parsed number without testing it again. meant_reader deals in records
 * alone and changes a copy, so a refusal leaves the reader map as it was.
 */
#include "schema/manifest_edit.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "schema/scalar.hpp"
#include "schema/validate.hpp"

namespace corvane {

std::optional<std::string> change_error(const FieldChange& change) {
    const ReaderField& field = kReaderFields[change.field];
    if (!change.value) {
        if (!field.required) return std::nullopt;
        return "a required field cannot be unset";
    }
    // A width with a max of 0 belongs to a field that holds no integer, so whatever text is given
    // passes here.
    if (field.width.max == 0) return std::nullopt;
    const auto number = scalar::parse_unsigned(*change.value);
    if (!number) {
        std::string found;
        scalar::describe_plain(found, *change.value);
        return "invalid type: " + found + ", expected " + std::string(field.width.name);
    }
    return scalar::width_error(*number, field.width);
}

void apply_change(ReaderConfig& reader, const FieldChange& change) {
    std::visit(
        [&](auto m) {
            auto& member = reader.*m;
            using Member = std::remove_reference_t<decltype(member)>;
            using T = typename ValueType<Member>::type;
            // Unsetting resets an optional member; one that is not optional keeps its value,
            // because there is no empty state to give it.
            if (!change.value) {
                if constexpr (!std::is_same_v<Member, T>) member.reset();
            } else if constexpr (std::is_same_v<T, std::string>) {
                member = *change.value;
            } else {
                // The dereference needs a text that parse_unsigned reads, and the cast a number
                // within the field's width; change_error tests both.
                member = static_cast<T>(*scalar::parse_unsigned(*change.value));
            }
        },
        kReaderFields[change.field].member);
}

std::expected<MeantReader, EditRefusal> meant_reader(const ReaderMap& readers, std::string_view reader_id,
                                                     const ManifestEdit& edit) {
    MeantReader out;
    out.existing = readers.find(reader_id);
    if (edit.kind == EditKind::Add && out.existing != nullptr) return std::unexpected(EditRefusal{std::string(kReaderExists), {}});
    if (edit.kind == EditKind::Remove) {
        if (out.existing == nullptr) return std::unexpected(EditRefusal{std::string(kNoSuchReader), {}});
        return out;
    }
    ReaderConfig& meant = out.meant.emplace();
    // With `replace`, or for an id not found, the changes go onto a fresh record, so fields the
    // edit does not name have their defaults. Otherwise they go onto a copy of the existing
    // reader.
    const bool kept = out.existing != nullptr && !edit.replace;
    if (kept) meant = *out.existing;
    // Changes apply in the order given: of two values for one field, the later stands.
    for (const auto& change : edit.changes) apply_change(meant, change);
    // The rule that a reader names its model (check_model_name), as the
    // edits keep it.
    const bool sets_model_name = std::ranges::any_of(
        edit.changes, [](const FieldChange& change) { return kReaderFields[change.field].name == "model_name"; });
    if (!kept || sets_model_name) {
        if (auto refusal = check_model_name(meant)) return std::unexpected(EditRefusal{std::string(*refusal), {}});
    }
    // Validation sees the record after all changes, so two changes that are valid only together
    // can pass in one edit.
    if (edit.validate) {
        if (auto valid = validate(meant); !valid) return std::unexpected(EditRefusal{valid.error().text(), broken_rules(meant)});
    }
    return out;
}

Result<EditOutcome> edit_manifest(const std::string& path, std::string_view reader_id, const ManifestEdit& edit,
                                  const WaitStep& wait) {
    for (const auto& change : edit.changes) {
        if (auto error = change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " +
                                                              *error));
        }
    }
    if (edit.way == EditWay::InPlace) {
        // The text is decoded once, by the edit itself.
        CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait, UpdateRead::Text));
        return edit_in_place(update, reader_id, edit);
    }
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait, UpdateRead::RecordsAndEvents));
    return edit_by_rewrite(update, reader_id, edit);
}

}  // namespace corvane
