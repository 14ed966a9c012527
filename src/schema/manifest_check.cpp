#include "schema/manifest_check.hpp"

#include "schema/decoder.hpp"
#include "schema/event_cursor.hpp"
#include "schema/events.hpp"
#include "schema/manifest.hpp"
#include "schema/node_reader.hpp"
#include "schema/validate.hpp"

namespace corvane {

namespace {

// Walks the `corvane` sections of the collected events for what decoding
// does not keep: where each reader's id stands, and the keys it skips.
//
// It reads any event list, a broken one included, and never fails: whatever
// it cannot follow (the events ending early, the alias budget spent) is a
// decoding error that the checker reports anyway.
class KeyScan {
public:
    explicit KeyScan(const EventList& list) : cursor_(list), reported_(list.events.size()) {}

    void run() {
        const auto root = cursor_.node_at(0);
        if (!root) return;
        entries(*root, [&](std::string_view key, std::size_t, std::size_t value) {
            if (key == kManifestKey) section(key, value);
        });
    }

    OrderedMap<Mark> reader_marks;
    std::vector<UnknownKey> unknown_keys;

private:
    // Calls on_entry(key, index where the key stands, index of the value) for
    // each entry with a scalar key of the mapping standing at `pos`.
    template <class OnEntry>
    void entries(std::size_t pos, OnEntry&& on_entry) {
        const auto node = cursor_.node_at(pos);
        if (node) entries(*node, on_entry);
    }
    template <class OnEntry>
    void entries(Node node, OnEntry&& on_entry) {
        if (cursor_.event(node).kind() != EventKind::MappingStart) return;
        cursor_.entries(node, [&](std::size_t key_pos, Node key, std::size_t& value) {
            if (value >= cursor_.size()) return false;
            if (cursor_.event(key).kind() == EventKind::Scalar) on_entry(cursor_.text(key), key_pos, value);
            value = cursor_.after(value);
            return true;
        });
    }

    // Reports the keys of the mapping standing at `value` that `known` lacks.
    // A mapping reached twice (through an alias) is reported once.
    template <std::size_t N>
    void unknown_in(std::size_t value, const FieldNames<N>& known, KeyPlace place, std::string_view owner) {
        entries(value, [&](std::string_view key, std::size_t key_pos, std::size_t) {
            if (known.index_of(key) >= 0 || reported_[key_pos]) return;
            reported_[key_pos] = true;
            unknown_keys.push_back({place, std::string(owner), std::string(key), cursor_.event(key_pos).mark()});
        });
    }

    void section(std::string_view name, std::size_t value) {
        static const FieldNames<kSectionFields.size()> section_keys(kSectionFields);
        static const FieldNames<kServerFieldCount> server_keys(kServerFields);
        static const FieldNames<kReaderFieldCount> reader_keys(kReaderFields);

        // A later section replaces an earlier one, readers and all.
        reader_marks = {};
        unknown_in(value, section_keys, KeyPlace::Section, name);
        entries(value, [&](std::string_view key, std::size_t, std::size_t entry) {
            if (key == kServerSectionKey) {
                unknown_in(entry, server_keys, KeyPlace::Server, name);
            } else if (key == kReadersSectionKey) {
                entries(entry, [&](std::string_view id, std::size_t id_pos, std::size_t reader) {
                    reader_marks.insert_or_assign(std::string(id), cursor_.event(id_pos).mark());
                    unknown_in(reader, reader_keys, KeyPlace::Reader, id);
                });
            }
        });
    }

    EventCursor cursor_;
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
            LocatedError{ConfigError::serialization(std::string(kNoManifestSection)).text(), std::nullopt});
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

}  // namespace corvane
