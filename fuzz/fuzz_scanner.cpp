// The scanner of common manifests against libyaml: wherever the scanner reads
// a text, its events must be exactly those collected from libyaml's parse -
// every kind, mark, style, tag, text, alias target and container end - with
// no syntax error and no further document that libyaml would have reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "schema/events.hpp"
#include "schema/fast_scanner.hpp"

using namespace corvane;

namespace {

std::string describe(const EventList& list) {
    std::string out;
    char line[160];
    for (std::size_t i = 0; i < list.events.size(); ++i) {
        const Event& e = list.events[i];
        std::snprintf(line, sizeof line, "%zu: kind %d at %zu:%zu style %d tag %d flow %d a %u", i,
                      static_cast<int>(e.kind()), e.mark().line, e.mark().column, static_cast<int>(e.style()),
                      static_cast<int>(e.tag()), static_cast<int>(e.flow()), e.text_offset());
        out += line;
        if (e.kind() == EventKind::Scalar) {
            out += " text \"";
            out += list.text(e);
            out += '"';
        }
        out += '\n';
    }
    for (const auto& [index, name] : list.anchors) out += "anchor &" + name + " on " + std::to_string(index) + '\n';
    if (list.terminal_error) out += "error: " + list.terminal_error->text() + '\n';
    if (list.more_documents) out += "more documents\n";
    return out;
}

bool same_events(const EventList& fast, const EventList& slow) {
    if (fast.events.size() != slow.events.size()) return false;
    if (fast.more_documents != slow.more_documents) return false;
    if (fast.terminal_error.has_value() != slow.terminal_error.has_value()) return false;
    if (fast.terminal_error && fast.terminal_error->text() != slow.terminal_error->text()) return false;
    for (std::size_t i = 0; i < fast.events.size(); ++i) {
        const Event& a = fast.events[i];
        const Event& b = slow.events[i];
        if (a.kind() != b.kind() || a.mark().line != b.mark().line || a.mark().column != b.mark().column) {
            return false;
        }
        switch (a.kind()) {
            case EventKind::Scalar:
                if (a.style() != b.style() || a.tag() != b.tag() || fast.text(a) != slow.text(b)) return false;
                break;
            case EventKind::Alias:
                if (a.alias_target() != b.alias_target()) return false;
                break;
            case EventKind::SequenceStart:
            case EventKind::MappingStart:
                if (a.end_index() != b.end_index() || a.flow() != b.flow()) return false;
                break;
            default: break;
        }
    }
    return fast.anchors == slow.anchors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto fast = scan_common_yaml(text, EndMarks::Keep);
    if (!fast) return 0;
    const auto slow = collect_events(text, EndMarks::Keep, EventSource::Libyaml);
    FUZZ_CHECK(slow.has_value(), "libyaml refused a text the scanner read");
    if (!same_events(*fast, *slow)) {
        corvane::fuzz::fail("the scanner and libyaml disagree", __FILE__, __LINE__,
                            "scanner:\n" + describe(*fast) + "libyaml:\n" + describe(*slow));
    }
    // The end marks, which the check locates findings with.
    FUZZ_CHECK(fast->end_marks.size() == fast->events.size(), "an end mark per event");
    for (std::size_t i = 0; i < fast->events.size(); ++i) {
        const Mark a = fast->end_marks[i];
        const Mark b = slow->end_marks[i];
        if (a.line != b.line || a.column != b.column) {
            char where[96];
            std::snprintf(where, sizeof where, "event %zu ends at %zu:%zu, libyaml's at %zu:%zu", i, a.line,
                          a.column, b.line, b.column);
            corvane::fuzz::fail("the scanner's end mark differs from libyaml's", __FILE__, __LINE__,
                                std::string(where) + "\n" + describe(*slow));
        }
    }
    // Without end marks, the same events.
    const auto plain = scan_common_yaml(text);
    FUZZ_CHECK(plain && plain->end_marks.empty() && same_events(*plain, *fast), "end marks changed the events");
    return 0;
}
