// The first YAML document of a manifest as a flat list of parse events.
//
// Collecting the events before decoding makes aliases a jump to an earlier
// index, lets unknown values be skipped in one step, and keeps a syntax error
// in its place so that a decoding failure earlier in the document wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/config_error.hpp"

namespace corvane {

// The largest manifest text: events index it with 32-bit offsets, and the
// largest 32-bit value stays free to mark an end not yet seen.
inline constexpr std::size_t kLargestManifestText = UINT32_MAX - 1;

// No event, node or place: what an index holds where there is none.
inline constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

enum class EventKind : std::uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The core-schema tags the decoder cares about; any other tag is Other.
enum class ScalarTag : std::uint8_t { None, Null, Bool, Int, Other };

// One parse event. Made only through the named constructors below, which
// say what each of its two numbers means for the kind.
class Event {
public:
    static Event scalar(Mark mark, std::uint32_t text_offset, std::uint32_t text_length, ScalarStyle style,
                        ScalarTag tag) {
        return {mark, text_offset, text_length, EventKind::Scalar, style, tag};
    }
    // A sequence or mapping start whose end is not known yet: see close().
    // `flow` for one written in brackets.
    static Event start(Mark mark, EventKind kind, bool flow) {
        return {mark, kNoEnd, 0, kind, ScalarStyle::Plain, ScalarTag::None, flow};
    }
    static Event end(Mark mark, EventKind kind) { return {mark, 0, 0, kind}; }
    static Event alias(Mark mark, std::uint32_t target) { return {mark, target, 0, EventKind::Alias}; }

    EventKind kind() const { return static_cast<EventKind>(kinds_ & 0xFF); }
    ScalarStyle style() const { return static_cast<ScalarStyle>(kinds_ >> 8 & 0xFF); }
    ScalarTag tag() const { return static_cast<ScalarTag>(kinds_ >> 16 & 0xFF); }
    // Sequence or mapping start: written in brackets ({...} or [...]).
    bool flow() const { return (kinds_ >> 24) != 0; }
    Mark mark() const { return {line_, column_}; }

    // Scalar: where its text stands in the arena, and how long it is.
    std::uint32_t text_offset() const { return a_; }
    std::uint32_t text_length() const { return b_; }
    // Alias: the index of the anchored node.
    std::uint32_t alias_target() const { return a_; }
    // Sequence or mapping start: the index of the matching end event.
    std::uint32_t end_index() const { return a_; }
    // Sequence or mapping start: its end event stands at `end`.
    void close(std::uint32_t end) { a_ = end; }

private:
    static constexpr std::uint32_t kNoEnd = UINT32_MAX;

    Event(Mark mark, std::uint32_t a, std::uint32_t b, EventKind kind, ScalarStyle style = ScalarStyle::Plain,
          ScalarTag tag = ScalarTag::None, bool flow = false)
        : line_(clamp(mark.line)),
          column_(clamp(mark.column)),
          a_(a),
          b_(b),
          kinds_(static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(style) << 8 |
                 static_cast<std::uint32_t>(tag) << 16 | static_cast<std::uint32_t>(flow) << 24) {}

    // collect_events refuses a text of 2^32 bytes or more, so a position fits;
    // the clamp keeps the narrowing defined all the same.
    static std::uint32_t clamp(std::size_t value) {
        return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
    }

    std::uint32_t line_;
    std::uint32_t column_;
    // Two numbers whose meaning depends on the kind, named by the accessors.
    std::uint32_t a_;
    std::uint32_t b_;
    // The kind, style, tag and flow flag, a byte each, in one word: written whole, so
    // that copying an event just made does not read back three byte-wide
    // stores as one word (a stall on every event).
    std::uint32_t kinds_;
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
    // Where each event ends (just after its last character), by index; only
    // when collected with end marks (the check locates findings with them).
    std::vector<Mark> end_marks;
    // The anchors in the order they stand: each name with the index of the
    // event it is on (a scalar, or a sequence or mapping start).
    std::vector<std::pair<std::uint32_t, std::string>> anchors;

    std::string_view text(const Event& scalar) const {
        return {arena.data() + scalar.text_offset(), scalar.text_length()};
    }

    // The index after the node whose event stands at `pos`, without looking
    // inside it.
    std::size_t after(std::size_t pos) const {
        const Event& e = events[pos];
        if (e.kind() == EventKind::SequenceStart || e.kind() == EventKind::MappingStart) {
            return static_cast<std::size_t>(e.end_index()) + 1;
        }
        return pos + 1;
    }
};

enum class EndMarks : std::uint8_t { Skip, Keep };

// Who reads the text. Any lets the scanner of common manifests try first and
// libyaml take over when it gives up; a caller that needs libyaml's parse
// itself (to hold the scanner to it) asks for Libyaml.
enum class EventSource : std::uint8_t { Any, Libyaml };

// Parses `text` up to the end of its first document. Fails only when the text
// is too large to be indexed; YAML errors are kept in the list.
YamlResult<EventList> collect_events(std::string_view text, EndMarks ends = EndMarks::Skip,
                                     EventSource source = EventSource::Any);

}  // namespace corvane
