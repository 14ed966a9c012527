// Stepping through the collected events of a document as YAML nodes: the
// node standing at an index (an alias followed within a budget), the index
// after it, and the entries of a mapping. The strict node reader and the
// manifest check's scan, which never fails, both walk with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "schema/events.hpp"

namespace corvane {

// A node where one is expected: `at` is the node itself (an alias resolved),
// `next` the index after the place where it stands.
struct Node {
    std::size_t at;
    std::size_t next;
};

// Why a walk stopped.
enum class Stop : std::uint8_t {
    MappingEnd,   // the entries of the mapping are done
    EventsEnd,    // the events end before the node (a broken document)
    AliasBudget,  // aliases were followed too often (an alias bomb)
    Caller,       // the walker's callback asked to stop
};

class EventCursor {
public:
    explicit EventCursor(const EventList& list)
        : list_(list), events_(list.events), jump_limit_(kAliasJumpsPerEvent * list.events.size()) {}

    std::size_t size() const { return events_.size(); }
    const Event& event(std::size_t pos) const { return events_[pos]; }
    const Event& event(Node node) const { return events_[node.at]; }
    std::string_view text(Node node) const { return list_.text(events_[node.at]); }
    // The index after the node whose event stands at `pos`, without looking inside it.
    std::size_t after(std::size_t pos) const { return list_.after(pos); }

    // Resolves the node standing at `pos`, following an alias.
    std::expected<Node, Stop> node_at(std::size_t pos) {
        if (pos >= events_.size()) return std::unexpected(Stop::EventsEnd);
        const Event& e = events_[pos];
        if (e.kind() != EventKind::Alias) return Node{pos, after(pos)};
        if (++jumps_ > jump_limit_) return std::unexpected(Stop::AliasBudget);
        return Node{e.alias_target(), pos + 1};
    }

    // The entries of the mapping `mapping`, which must start a mapping: for
    // each, `on_entry(key_pos, key, pos)` gets the index where the key stands,
    // the key resolved, and the index of its value in `pos`, which it moves
    // past the value; it returns false to stop the walk (Stop::Caller).
    template <class OnEntry>
    Stop entries(Node mapping, OnEntry&& on_entry) {
        std::size_t pos = mapping.at + 1;
        while (true) {
            if (pos >= events_.size()) return Stop::EventsEnd;
            if (events_[pos].kind() == EventKind::MappingEnd) return Stop::MappingEnd;
            const std::size_t key_pos = pos;
            const auto key = node_at(pos);
            if (!key) return key.error();
            pos = key->next;
            if (!on_entry(key_pos, *key, pos)) return Stop::Caller;
        }
    }

    // The number of entries of a mapping, counted by skipping over them
    // without following aliases.
    std::size_t count_entries(Node mapping) const {
        std::size_t count = 0;
        std::size_t pos = mapping.at + 1;
        while (pos < events_.size() && events_[pos].kind() != EventKind::MappingEnd) {
            pos = after(pos);  // the key
            if (pos >= events_.size()) break;
            pos = after(pos);  // the value
            ++count;
        }
        return count;
    }

private:
    // How many times an alias may be followed, per event of the document:
    // enough for any real use of anchors, and a bound on what an alias bomb
    // can cost.
    static constexpr std::size_t kAliasJumpsPerEvent = 100;

    const EventList& list_;
    const std::vector<Event>& events_;
    std::size_t jumps_ = 0;
    std::size_t jump_limit_;
};

}  // namespace corvane
