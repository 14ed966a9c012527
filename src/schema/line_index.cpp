#include "schema/line_index.hpp"

#include <algorithm>

namespace corvane {

LineIndex::LineIndex(std::string_view text) : text_(text), bom_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = break_length(i);
        if (n == 0) {
            ++i;
        } else {
            i += n;
            starts_.push_back(i);
        }
    }
}

std::size_t LineIndex::break_length(std::size_t i) const {
    const auto at = [&](std::size_t k) { return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0U; };
    if (at(i) == '\r') return at(i + 1) == '\n' ? 2 : 1;
    if (at(i) == '\n') return 1;
    if (at(i) == 0xC2 && at(i + 1) == 0x85) return 2;
    if (at(i) == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return 3;
    return 0;
}

std::size_t LineIndex::byte_of(const Mark& mark) const {
    if (mark.line >= starts_.size()) return text_.size();
    std::size_t pos = starts_[mark.line] + (mark.line == 0 ? bom_ : 0);
    for (std::size_t column = 0; column < mark.column && pos < text_.size(); ++column) {
        const auto lead = static_cast<unsigned char>(text_[pos]);
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return std::min(pos, text_.size());
}

std::size_t LineIndex::line_of(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
}

std::size_t LineIndex::line_end(std::size_t pos) const {
    const std::size_t line = line_of(pos);
    if (line + 1 >= starts_.size()) return text_.size();
    const std::size_t next = starts_[line + 1];
    for (std::size_t n = 3; n >= 1; --n) {
        if (next >= starts_[line] + n && break_length(next - n) == n) return next - n;
    }
    return next;
}

std::size_t LineIndex::after_line(std::size_t pos) const {
    const std::size_t line = line_of(pos);
    return line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
}

std::vector<std::size_t> LineIndex::character_starts() const {
    std::vector<std::size_t> out;
    out.reserve(starts_.size());
    std::size_t characters = 0;
    std::size_t byte = 0;
    for (const std::size_t start : starts_) {
        for (; byte < start; ++byte) characters += (static_cast<unsigned char>(text_[byte]) & 0xC0U) != 0x80U;
        out.push_back(characters);
    }
    return out;
}

}  // namespace corvane
