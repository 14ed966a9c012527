// A scanner for the part of YAML that manifests are written in, producing the
// events libyaml would produce for the same text, at a fraction of its cost.
//
// It reads block mappings whose keys are plain or one-line quoted scalars and
// whose values are plain one-line scalars, one-line quoted scalars (the common
// escapes), literal blocks (`|`, `|-`), flow mappings and sequences that open
// and close on one line (`{a: 1, b: [x, "y"]}`), anchors, aliases and nested
// mappings, with comments and blank lines between them, its lines ending in
// "\n" or "\r\n". Anything else - and anything it is not sure of - makes it
// give up on the whole text, and libyaml reads it instead; so every syntax
// error, and its text, is libyaml's own.
#pragma once

#include <optional>
#include <string_view>

#include "schema/events.hpp"

namespace corvane {

// The events of `text` (a leading byte-order mark already removed), exactly as
// collect_events would build them from libyaml's parse (with libyaml's end
// marks too, when `ends` keeps them), or nothing when the text is outside
// what this scanner reads.
std::optional<EventList> scan_common_yaml(std::string_view text, EndMarks ends = EndMarks::Skip);

// Whether collect_events tries the scanner first: on unless switched off
// with set_fast_scanner_enabled, as the project's own tests, benchmarks and
// fuzzers do to hold it to libyaml. A call reads the switch once.
bool fast_scanner_enabled();
void set_fast_scanner_enabled(bool enabled);

}  // namespace corvane
