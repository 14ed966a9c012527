// The first YAML document of a manifest as a flat list of parse events.
//
// Collecting the events before decoding makes aliases a jump to an earlier
// index, lets unknown values be skipped in one step, and keeps a syntax error
// in its place so that a decoding failure earlier in the document wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"

namespace corvane {

enum class EventKind : std::uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The core-schema tags the decoder cares about; any other tag is Other.
enum class ScalarTag : std::uint8_t { None, Null, Bool, Int, Other };

struct Event {
    std::uint32_t line;
    std::uint32_t column;
    // Two numbers whose meaning depends on the kind; read them through the
    // accessors below, which name each meaning.
    std::uint32_t a;
    std::uint32_t b;
    EventKind kind;
    ScalarStyle style;
    ScalarTag tag;
    // On a start event: whether an alias stands anywhere inside.
    bool holds_alias;

    Mark mark() const { return {line, column}; }

    // Scalar: where its text stands in the arena, and how long it is.
    std::uint32_t text_offset() const { return a; }
    std::uint32_t text_length() const { return b; }
    // Alias: the index of the anchored node.
    std::uint32_t alias_target() const { return a; }
    // Sequence or mapping start: the index of the matching end event.
    std::uint32_t end_index() const { return a; }
};

class EventList {
public:
    std::vector<Event> events;
    std::string arena;  // the scalars' texts, back to back
    // The syntax error or unknown anchor at which collection stopped; it
    // stands after the last event.
    std::optional<YamlError> terminal_error;
    // The parser found something after the first document.
    bool more_documents = false;

    std::string_view text(const Event& scalar) const {
        return {arena.data() + scalar.text_offset(), scalar.text_length()};
    }

    // The index after the node whose event stands at `pos`, without looking
    // inside it.
    std::size_t after(std::size_t pos) const {
        const Event& e = events[pos];
        if (e.kind == EventKind::SequenceStart || e.kind == EventKind::MappingStart) {
            return static_cast<std::size_t>(e.end_index()) + 1;
        }
        return pos + 1;
    }
};

// Parses `text` up to the end of its first document. Fails only when the text
// is too large to be indexed; YAML errors are kept in the list.
YamlResult<EventList> collect_events(std::string_view text);

}  // namespace corvane
