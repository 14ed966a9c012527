#include "schema/tools.hpp"

#include <algorithm>
#include <unordered_set>

#include "schema/decoder.hpp"
#include "schema/events.hpp"
#include "schema/manifest.hpp"
#include "schema/scalar.hpp"
#include "schema/validate.hpp"

namespace corvane {

namespace {

template <class Table>
std::unordered_set<std::string_view> names_of(const Table& table) {
    std::unordered_set<std::string_view> names;
    for (const auto& field : table) names.insert(field.name);
    return names;
}

// Walks the `corvane` sections of the collected events for what decoding
// does not keep: where each reader's id stands, and the keys it skips.
//
// It reads any event list, a broken one included, and never fails: whatever
// it cannot follow is a decoding error that the checker reports anyway.
class KeyScan {
public:
    explicit KeyScan(const EventList& list)
        : list_(list), events_(list.events), jump_limit_(100 * list.events.size()), reported_(events_.size()) {}

    void run() {
        const auto root = node_at(0);
        if (!root) return;
        entries(root->at, [&](std::string_view key, std::size_t, std::size_t value) {
            if (key == kManifestKey) section(key, value);
        });
    }

    OrderedMap<Mark> reader_marks;
    std::vector<UnknownKey> unknown_keys;

private:
    struct Node {
        std::size_t at;    // the node itself, an alias followed
        std::size_t next;  // the index after the place where it stands
    };

    std::optional<Node> node_at(std::size_t pos) {
        if (pos >= events_.size()) return std::nullopt;
        const Event& e = events_[pos];
        if (e.kind() != EventKind::Alias) return Node{pos, after(pos)};
        // The same budget as decoding's, so that an alias bomb ends here too.
        if (++jumps_ > jump_limit_) return std::nullopt;
        return Node{e.alias_target(), pos + 1};
    }

    std::size_t after(std::size_t pos) const { return list_.after(pos); }

    // Calls on_entry(key, index where the key stands, index of the value) for
    // each entry with a scalar key of the mapping at `at`.
    template <class OnEntry>
    void entries(std::size_t at, OnEntry&& on_entry) {
        if (events_[at].kind() != EventKind::MappingStart) return;
        std::size_t pos = at + 1;
        while (pos < events_.size() && events_[pos].kind() != EventKind::MappingEnd) {
            const auto key = node_at(pos);
            if (!key || key->next >= events_.size()) return;
            if (events_[key->at].kind() == EventKind::Scalar) on_entry(list_.text(events_[key->at]), pos, key->next);
            pos = after(key->next);
        }
    }

    // Reports the keys of the mapping standing at `value` that `known` lacks.
    // A mapping reached twice (through an alias) is reported once.
    void unknown_in(std::size_t value, const std::unordered_set<std::string_view>& known, KeyPlace place,
                    std::string_view owner) {
        const auto node = node_at(value);
        if (!node) return;
        entries(node->at, [&](std::string_view key, std::size_t key_pos, std::size_t) {
            if (known.contains(key) || reported_[key_pos]) return;
            reported_[key_pos] = true;
            unknown_keys.push_back({place, std::string(owner), std::string(key), events_[key_pos].mark()});
        });
    }

    void section(std::string_view name, std::size_t value) {
        static const std::unordered_set<std::string_view> section_keys = {kServerSectionKey, kReadersSectionKey};
        static const auto server_keys = names_of(kServerFields);
        static const auto reader_keys = names_of(kReaderFields);

        // A later section replaces an earlier one, readers and all.
        reader_marks = {};
        unknown_in(value, section_keys, KeyPlace::Section, name);
        const auto node = node_at(value);
        if (!node) return;
        entries(node->at, [&](std::string_view key, std::size_t, std::size_t entry) {
            if (key == kServerSectionKey) {
                unknown_in(entry, server_keys, KeyPlace::Server, name);
            } else if (key == kReadersSectionKey) {
                const auto readers = node_at(entry);
                if (!readers) return;
                entries(readers->at, [&](std::string_view id, std::size_t id_pos, std::size_t reader) {
                    reader_marks.insert_or_assign(std::string(id), events_[id_pos].mark());
                    unknown_in(reader, reader_keys, KeyPlace::Reader, id);
                });
            }
        });
    }

    const EventList& list_;
    const std::vector<Event>& events_;
    std::size_t jumps_ = 0;
    std::size_t jump_limit_;
    std::vector<bool> reported_;  // by the index where a key stands
};

// Decodes `text` in one form; the `corvane` section, or the failure as a
// Python caller reads it.
template <class Section>
std::expected<Section, LocatedError> decode(std::string_view text) {
    auto sections = parse_manifest_yaml<Section>(text);
    if (!sections) {
        const auto mark = sections.error().position();
        return std::unexpected(LocatedError{from_yaml_error(std::move(sections.error())).text(), mark});
    }
    Section* section = sections->find(kManifestKey);
    if (section == nullptr) {
        return std::unexpected(
            LocatedError{ConfigError::serialization("No corvane key found in manifest").text(), std::nullopt});
    }
    return std::move(*section);
}

}  // namespace

std::vector<UnknownKey> find_unknown_keys(std::string_view text) {
    auto events = collect_events(text);
    if (!events) return {};
    KeyScan scan(*events);
    scan.run();
    return std::move(scan.unknown_keys);
}

CheckReport check_manifest_text(std::string_view text) {
    CheckReport report;
    auto lookup = decode<OptionManifestConfig>(text);
    if (!lookup) report.lookup_error = std::move(lookup.error());
    if (auto update = decode<ManifestConfig>(text); !update) report.update_error = std::move(update.error());

    auto events = collect_events(text);
    if (events) {
        KeyScan found(*events);
        found.run();
        report.unknown_keys = std::move(found.unknown_keys);
        if (lookup) {
            report.readers.reserve(lookup->readers_config.size());
            for (const auto& [id, reader] : lookup->readers_config) {
                CheckedReader checked{id, std::nullopt, std::nullopt};
                if (const Mark* mark = found.reader_marks.find(id)) checked.mark = *mark;
                if (auto valid = validate(reader); !valid) checked.validation = valid.error().text();
                report.readers.push_back(std::move(checked));
            }
        }
    }
    return report;
}

std::string_view value_kind(const ServerField& field) {
    if (field.kind.max != 0) return "integer";
    return std::holds_alternative<bool AppConfig::*>(field.app) ? "boolean" : "text";
}

std::optional<std::string> change_error(const FieldChange& change) {
    const ReaderField& field = kReaderFields[change.field];
    const scalar::IntKind type = field.kind;
    if (std::holds_alternative<std::monostate>(change.value)) {
        if (!field.required) return std::nullopt;
        return "a required field cannot be unset";
    }
    if (const auto* number = std::get_if<std::uint64_t>(&change.value)) {
        if (type.max == 0) return "invalid type: integer `" + std::to_string(*number) + "`, expected a string";
        if (*number > type.max) {
            return "invalid value: integer `" + std::to_string(*number) + "`, expected " + std::string(type.name);
        }
        return std::nullopt;
    }
    if (type.max != 0) {
        std::string message = "invalid type: ";
        scalar::describe_string(message, std::get<std::string>(change.value));
        return message + ", expected " + std::string(type.name);
    }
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

}  // namespace

Result<EditOutcome> edit_reader(const std::string& path, std::string_view reader_id, const ReaderEdit& edit,
                                const WaitStep& wait) {
    for (const auto& change : edit.changes) {
        if (auto error = change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " +
                                                              *error));
        }
    }
    auto update = ManifestUpdate::open(path, wait);
    if (!update) return std::unexpected(std::move(update.error()));

    ReaderConfig reader;
    if (!edit.replace) {
        if (const ReaderConfig* existing = update->section().readers_config.find(reader_id)) reader = *existing;
    }
    for (const auto& change : edit.changes) apply(reader, change);

    EditOutcome outcome;
    if (!edit.write) outcome.before = update->text();
    if (reader.model_name.empty()) {
        outcome.refusal = kEmptyModelName;
        return outcome;
    }
    if (edit.validate) {
        if (auto valid = validate(reader); !valid) {
            outcome.refusal = valid.error().text();
            return outcome;
        }
    }
    update->section().readers_config.insert_or_assign(std::string(reader_id), std::move(reader));
    outcome.dropped = find_unknown_keys(update->text());
    auto text = update->render();
    if (!text) return std::unexpected(std::move(text.error()));
    if (edit.write) {
        if (auto written = update->replace(*text); !written) return std::unexpected(std::move(written.error()));
    }
    if (!edit.write) outcome.after = std::move(*text);
    return outcome;
}

}  // namespace corvane
