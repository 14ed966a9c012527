#include "schema/events.hpp"

#include <yaml.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

namespace corvane {

namespace {

constexpr std::uint32_t kNoEnd = std::numeric_limits<std::uint32_t>::max();

// libyaml reports running out of memory as one of its errors; here it is the
// allocation failure it is everywhere else.
struct Parser {
    yaml_parser_t parser;
    Parser() {
        if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct OwnedEvent {
    yaml_event_t event;
    bool live = false;
    ~OwnedEvent() { release(); }
    void release() {
        if (live) yaml_event_delete(&event);
        live = false;
    }
};

YamlError parser_error(const yaml_parser_t& p) {
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    return YamlError::library(p.problem, p.problem_offset, {p.problem_mark.line, p.problem_mark.column},
                              p.context, {p.context_mark.line, p.context_mark.column});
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

std::uint32_t clamp32(std::size_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(value);
}

}  // namespace

YamlResult<EventList> collect_events(std::string_view text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(YamlError::plain("manifest too large"));
    }
    // A leading byte-order mark is no content: the text reads as it would
    // without it, and positions are counted after it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    EventList list;
    // A manifest has an event every ten to fifteen bytes, and its scalars are
    // rarely longer than their source; reserving that avoids regrowth, and
    // pages reserved but never written cost no memory.
    list.events.reserve(text.size() / 10 + 16);
    list.arena.reserve(text.size() + 16);

    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);

    std::unordered_map<std::string, std::uint32_t> anchors;
    std::vector<std::uint32_t> open;  // indices of unclosed start events
    bool document_done = false;
    OwnedEvent ev;

    auto note_anchor = [&](const yaml_char_t* anchor) {
        if (anchor != nullptr) {
            anchors[reinterpret_cast<const char*>(anchor)] = static_cast<std::uint32_t>(list.events.size());
        }
    };

    while (true) {
        ev.release();
        if (!yaml_parser_parse(&p.parser, &ev.event)) {
            if (document_done) {
                list.more_documents = true;
            } else {
                list.terminal_error = parser_error(p.parser);
            }
            break;
        }
        ev.live = true;
        const yaml_event_t& e = ev.event;
        if (document_done) {
            // Anything but the end of the stream is a further document.
            list.more_documents = e.type != YAML_STREAM_END_EVENT;
            break;
        }
        Event out{clamp32(e.start_mark.line), clamp32(e.start_mark.column), 0, 0, EventKind::Scalar,
                  ScalarStyle::Plain, ScalarTag::None, false};
        switch (e.type) {
            case YAML_STREAM_START_EVENT:
                continue;
            case YAML_STREAM_END_EVENT:
                break;
            case YAML_DOCUMENT_START_EVENT:
                continue;
            case YAML_DOCUMENT_END_EVENT:
                document_done = true;
                continue;
            case YAML_SCALAR_EVENT: {
                note_anchor(e.data.scalar.anchor);
                out.a = static_cast<std::uint32_t>(list.arena.size());
                out.b = static_cast<std::uint32_t>(e.data.scalar.length);
                list.arena.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                out.style = style_of(e.data.scalar.style);
                out.tag = tag_of(e.data.scalar.tag);
                list.events.push_back(out);
                continue;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                note_anchor(e.type == YAML_MAPPING_START_EVENT ? e.data.mapping_start.anchor
                                                               : e.data.sequence_start.anchor);
                out.kind = e.type == YAML_MAPPING_START_EVENT ? EventKind::MappingStart : EventKind::SequenceStart;
                out.a = kNoEnd;
                open.push_back(static_cast<std::uint32_t>(list.events.size()));
                list.events.push_back(out);
                continue;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                out.kind = e.type == YAML_MAPPING_END_EVENT ? EventKind::MappingEnd : EventKind::SequenceEnd;
                const std::uint32_t start = open.back();
                open.pop_back();
                list.events[start].a = static_cast<std::uint32_t>(list.events.size());
                if (list.events[start].holds_alias && !open.empty()) list.events[open.back()].holds_alias = true;
                list.events.push_back(out);
                continue;
            }
            case YAML_ALIAS_EVENT: {
                const auto found = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                if (found == anchors.end()) {
                    list.terminal_error = YamlError::decode("unknown anchor", {}, out.mark());
                    break;
                }
                out.kind = EventKind::Alias;
                out.a = found->second;
                if (!open.empty()) list.events[open.back()].holds_alias = true;
                list.events.push_back(out);
                continue;
            }
            default:
                continue;
        }
        break;  // stream end, or an unknown anchor
    }
    // Containers left open by an error end where the events end.
    for (std::uint32_t index : open) list.events[index].a = static_cast<std::uint32_t>(list.events.size());
    return list;
}

}  // namespace corvane
