// The lines of a text as YAML counts them, one index for every job that
// turns the parser's marks, byte offsets and characters into each other:
// the in-place edit's bytes, and the tools' lines and columns.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "schema/events.hpp"

namespace corvane {

class LineIndex {
public:
    // Lines end at CR LF, CR, LF and the Unicode line breaks NEL, LS and PS.
    explicit LineIndex(std::string_view text);

    // The length of the line break at byte `i`, or 0.
    std::size_t break_length(std::size_t i) const;

    // The byte of a parser's mark: its line, then as many characters as its
    // column (the parser counts no column for a byte-order mark).
    std::size_t byte_of(const Mark& mark) const;

    std::size_t line_of(std::size_t pos) const;
    // 1-based, as messages count.
    std::size_t number_of(std::size_t pos) const { return line_of(pos) + 1; }
    std::size_t start_of_line(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
    std::size_t line_start(std::size_t pos) const { return starts_[line_of(pos)]; }
    // Where the line break that ends the line of `pos` begins (the text's end for the last line).
    std::size_t line_end(std::size_t pos) const;
    // The start of the next line, or the text's end.
    std::size_t after_line(std::size_t pos) const;

    // Where each line starts, in characters (code points) from the start of
    // the text, a byte-order mark included.
    std::vector<std::size_t> character_starts() const;

private:
    std::string_view text_;
    std::size_t bom_;
    std::vector<std::size_t> starts_;  // bytes
};

}  // namespace corvane
