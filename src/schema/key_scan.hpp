// The keys of a manifest's `corvane` sections that no record knows, which
// decoding skips, and its merge keys, which decoding does not apply: what the
// check reports and what a rewrite of the file leaves out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/event_cursor.hpp"
#include "schema/events.hpp"
#include "schema/manifest.hpp"
#include "schema/node_reader.hpp"
#include "schema/records.hpp"

namespace corvane {

// Where a key that no record knows stands.
enum class KeyPlace : std::uint8_t { Section, Server, Reader };

struct UnknownKey {
    KeyPlace place;
    std::string owner;  // the section's top-level key, or the reader id
    std::string key;
    Mark mark;
    std::size_t event = 0;  // where the key stands in the collected events
};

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

    std::vector<UnknownKey> unknown_keys;
    // Merge keys (`<<`), each with the fields its merge would have given.
    struct Merge {
        UnknownKey key;
        std::vector<std::string> fields;
    };
    std::vector<Merge> merges;

    // The unknown keys and the merge keys (which decoding skips as unknown),
    // in file order.
    std::vector<UnknownKey> every_unknown_key() && {
        for (auto& merge : merges) unknown_keys.push_back(std::move(merge.key));
        std::ranges::sort(unknown_keys, {}, &UnknownKey::event);
        return std::move(unknown_keys);
    }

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
        entries(value, [&](std::string_view key, std::size_t key_pos, std::size_t entry) {
            if (known.index_of(key) >= 0 || reported_[key_pos]) return;
            reported_[key_pos] = true;
            UnknownKey unknown{place, std::string(owner), std::string(key), cursor_.event(key_pos).mark(), key_pos};
            if (key == kMergeKey && cursor_.event(key_pos).style() == ScalarStyle::Plain) {
                merges.push_back({std::move(unknown), merged_fields(value, entry, known)});
            } else {
                unknown_keys.push_back(std::move(unknown));
            }
        });
    }

    // The known fields that the merge key of the mapping at `mapping`, whose
    // value stands at `merge`, would have given it: those of the merged
    // mapping (or mappings, for a sequence of them) that the mapping does
    // not set itself, in the order they are merged.
    template <std::size_t N>
    std::vector<std::string> merged_fields(std::size_t mapping, std::size_t merge, const FieldNames<N>& known) {
        std::vector<std::string> own;
        entries(mapping, [&](std::string_view key, std::size_t, std::size_t) { own.emplace_back(key); });
        std::vector<std::string> fields;
        const auto take = [&](std::size_t source) {
            entries(source, [&](std::string_view key, std::size_t, std::size_t) {
                if (known.index_of(key) >= 0 && std::ranges::find(own, key) == own.end() &&
                    std::ranges::find(fields, key) == fields.end()) {
                    fields.emplace_back(key);
                }
            });
        };
        const auto node = cursor_.node_at(merge);
        if (!node) return fields;
        if (cursor_.event(*node).kind() == EventKind::SequenceStart) {
            for (std::size_t pos = node->at + 1; pos < cursor_.size() && pos < cursor_.event(*node).end_index();
                 pos = cursor_.after(pos)) {
                take(pos);
            }
        } else {
            take(merge);
        }
        return fields;
    }

    void section(std::string_view name, std::size_t value) {
        static const FieldNames<kSectionFields.size()> section_keys(kSectionFields);
        static const FieldNames<kServerFieldCount> server_keys(kServerFields);
        static const FieldNames<kReaderFieldCount> reader_keys(kReaderFields);

        unknown_in(value, section_keys, KeyPlace::Section, name);
        entries(value, [&](std::string_view key, std::size_t, std::size_t entry) {
            if (key == kServerSectionKey) {
                unknown_in(entry, server_keys, KeyPlace::Server, name);
            } else if (key == kReadersSectionKey) {
                entries(entry, [&](std::string_view id, std::size_t, std::size_t reader) {
                    unknown_in(reader, reader_keys, KeyPlace::Reader, id);
                });
            }
        });
    }

    // YAML's merge key, which this decoding does not apply.
    static constexpr std::string_view kMergeKey = "<<";

    EventCursor cursor_;
    std::vector<bool> reported_;  // by the index where a key stands
};

// The keys under the `corvane` section that no record knows, in file order.
std::vector<UnknownKey> find_unknown_keys(const EventList& events);

}  // namespace corvane
