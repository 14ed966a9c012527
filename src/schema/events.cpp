#include "schema/events.hpp"

#include <yaml.h>

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "schema/fast_scanner.hpp"
#include "schema/libyaml_parser.hpp"

namespace corvane {

namespace {

// `skipped` is the length of the byte-order mark taken off the text before
// parsing: libyaml's reader counts those bytes in the byte offsets it reports
// (its marks leave them out), so its reader errors add them back.
YamlError parser_error(const yaml_parser_t& p, std::size_t skipped) {
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    const std::size_t offset = p.error == YAML_READER_ERROR ? p.problem_offset + skipped : p.problem_offset;
    return YamlError::library(p.problem, offset, {p.problem_mark.line, p.problem_mark.column}, p.context,
                              {p.context_mark.line, p.context_mark.column});
}

ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

ScalarTag tag_of(const yaml_char_t* tag) {
    if (tag == nullptr) return ScalarTag::None;
    const char* t = reinterpret_cast<const char*>(tag);
    if (std::strcmp(t, YAML_NULL_TAG) == 0) return ScalarTag::Null;
    if (std::strcmp(t, YAML_BOOL_TAG) == 0) return ScalarTag::Bool;
    if (std::strcmp(t, YAML_INT_TAG) == 0) return ScalarTag::Int;
    return ScalarTag::Other;
}

Mark start_of(const yaml_event_t& e) { return {e.start_mark.line, e.start_mark.column}; }

// Collects the events of the first document into an EventList, one handler
// per kind of parse event.
class Collector {
public:
    Collector(std::string_view text, EndMarks ends, std::size_t skipped)
        : skipped_(skipped), keep_ends_(ends == EndMarks::Keep) {
        // A manifest has an event every ten to fifteen bytes, and its scalars
        // are rarely longer than their source; reserving that avoids regrowth,
        // and pages reserved but never written cost no memory.
        list_.events.reserve(text.size() / 10 + 16);
        list_.arena.reserve(text.size() + 16);
        if (keep_ends_) list_.end_marks.reserve(list_.events.capacity());
    }

    // Takes the next parse event; false once collection is over.
    bool take(const yaml_event_t& e) {
        if (document_done_) {
            // Anything but the end of the stream is a further document.
            list_.more_documents = e.type != YAML_STREAM_END_EVENT;
            return false;
        }
        switch (e.type) {
            case YAML_DOCUMENT_END_EVENT: document_done_ = true; return true;
            case YAML_SCALAR_EVENT: on_scalar(e); return note_end(e);
            case YAML_SEQUENCE_START_EVENT:
                on_start(e, EventKind::SequenceStart, e.data.sequence_start.anchor,
                         e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
                return note_end(e);
            case YAML_MAPPING_START_EVENT:
                on_start(e, EventKind::MappingStart, e.data.mapping_start.anchor,
                         e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
                return note_end(e);
            case YAML_SEQUENCE_END_EVENT: on_end(e, EventKind::SequenceEnd); return note_end(e);
            case YAML_MAPPING_END_EVENT: on_end(e, EventKind::MappingEnd); return note_end(e);
            case YAML_ALIAS_EVENT: return on_alias(e) && note_end(e);
            case YAML_STREAM_END_EVENT: return false;
            default: return true;  // the stream and document starts
        }
    }

    // Called after each event is added: its end mark, if they are kept.
    bool note_end(const yaml_event_t& e) {
        if (keep_ends_) list_.end_marks.push_back({e.end_mark.line, e.end_mark.column});
        return true;
    }

    // The parser failed: after the first document, that is a further one.
    void parser_failed(const yaml_parser_t& p) {
        if (document_done_) {
            list_.more_documents = true;
        } else {
            list_.terminal_error = parser_error(p, skipped_);
        }
    }

    EventList finish() && {
        // Containers left open by an error end where the events end.
        for (std::uint32_t index : open_) list_.events[index].close(next_index());
        return std::move(list_);
    }

private:
    std::uint32_t next_index() const { return static_cast<std::uint32_t>(list_.events.size()); }

    void note_anchor(const yaml_char_t* anchor) {
        if (anchor == nullptr) return;
        std::string name(reinterpret_cast<const char*>(anchor));
        anchors_[name] = next_index();
        list_.anchors.emplace_back(next_index(), std::move(name));
    }

    void on_scalar(const yaml_event_t& e) {
        note_anchor(e.data.scalar.anchor);
        const auto offset = static_cast<std::uint32_t>(list_.arena.size());
        list_.arena.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        list_.events.push_back(Event::scalar(start_of(e), offset, static_cast<std::uint32_t>(e.data.scalar.length),
                                             style_of(e.data.scalar.style), tag_of(e.data.scalar.tag)));
    }

    void on_start(const yaml_event_t& e, EventKind kind, const yaml_char_t* anchor, bool flow) {
        note_anchor(anchor);
        open_.push_back(next_index());
        list_.events.push_back(Event::start(start_of(e), kind, flow));
    }

    void on_end(const yaml_event_t& e, EventKind kind) {
        list_.events[open_.back()].close(next_index());
        open_.pop_back();
        list_.events.push_back(Event::end(start_of(e), kind));
    }

    // An alias of an anchor not yet seen ends collection with its error.
    bool on_alias(const yaml_event_t& e) {
        const auto found = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (found == anchors_.end()) {
            list_.terminal_error = YamlError::decode("unknown anchor", {}, start_of(e));
            return false;
        }
        list_.events.push_back(Event::alias(start_of(e), found->second));
        return true;
    }

    EventList list_;
    std::unordered_map<std::string, std::uint32_t> anchors_;
    std::vector<std::uint32_t> open_;  // indices of unclosed start events
    std::size_t skipped_;  // bytes of a byte-order mark before the text
    bool document_done_ = false;
    bool keep_ends_;
};

}  // namespace

YamlResult<EventList> collect_events(std::string_view text, EndMarks ends, EventSource source) {
    if (text.size() > kLargestManifestText) {
        return std::unexpected(YamlError::plain("manifest too large"));
    }
    // A leading byte-order mark is no content: the text reads as it would
    // without it, and lines and columns are counted after it.
    std::size_t skipped = 0;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
        skipped = 3;
    }
    if (source == EventSource::Any && fast_scanner_enabled()) {
        if (auto scanned = scan_common_yaml(text, ends)) return std::move(*scanned);
    }
    Collector collector(text, ends, skipped);
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
    OwnedEvent ev;
    while (true) {
        ev.release();
        if (!yaml_parser_parse(&p.parser, &ev.event)) {
            collector.parser_failed(p.parser);
            break;
        }
        ev.live = true;
        if (!collector.take(ev.event)) break;
    }
    return std::move(collector).finish();
}

}  // namespace corvane
