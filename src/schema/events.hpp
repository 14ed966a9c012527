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
    // Scalar: offset and length of its text in the arena.
    // Alias: `a` is the index of the anchored node.
    // Sequence or mapping start: `a` is the index of the matching end event.
    std::uint32_t a;
    std::uint32_t b;
    EventKind kind;
    ScalarStyle style;
    ScalarTag tag;
    // On a start event: whether an alias stands anywhere inside.
    bool holds_alias;

    Mark mark() const { return {line, column}; }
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

    std::string_view text(const Event& scalar) const { return {arena.data() + scalar.a, scalar.b}; }
};

// Parses `text` up to the end of its first document. Fails only when the text
// is too large to be indexed; YAML errors are kept in the list.
YamlResult<EventList> collect_events(std::string_view text);

}  // namespace corvane
