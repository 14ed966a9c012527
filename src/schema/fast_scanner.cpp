#include "schema/fast_scanner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

namespace {

// Bytes the scanner reads: printable ASCII, the line feed and the carriage
// return (only before a line feed: all_readable checks). Tabs, control
// characters and everything beyond ASCII (whose columns count characters, not
// bytes, and some of which are line breaks) go to libyaml.
constexpr bool kReadable[256] = {
#define R16(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x
    false, false, false, false, false, false, false, false, false, false, true, false, false, true, false, false,
    R16(false),
    R16(true), R16(true), R16(true), R16(true), R16(true),
    true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, false,
    R16(false), R16(false), R16(false), R16(false), R16(false), R16(false), R16(false), R16(false),
#undef R16
};

// A carriage return alone is a line break of its own for libyaml; the
// scanner reads it only as the first half of "\r\n".
bool crs_before_line_feeds(std::string_view text) {
    for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
        if (at + 1 == text.size() || text[at + 1] != '\n') return false;
    }
    return true;
}

bool all_readable(std::string_view text) {
    // Sixteen bytes at a time, with the compiler's portable vectors: a byte
    // is out when it is below ' ' or above '~' (one unsigned comparison after
    // moving ' ' to zero) and no line break. The marks are gathered without a
    // branch and tested every 256 bytes.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (end - p >= 16) {
        Bytes out{};
        const auto* stop = p + std::min<std::ptrdiff_t>((end - p) & ~std::ptrdiff_t{15}, 256);
        for (; p < stop; p += 16) {
            Bytes chunk;
            std::memcpy(&chunk, p, sizeof chunk);
            out |= reinterpret_cast<Bytes>((chunk - ' ' > '~' - ' ') & (chunk != '\n') & (chunk != '\r'));
        }
        std::uint64_t halves[2];
        std::memcpy(halves, &out, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return false;
    }
    bool ok = true;
    for (; p < end; ++p) ok &= kReadable[*p];
    return ok && crs_before_line_feeds(text);
}

// The characters at which a plain scalar on one line may end: a line break,
// a space (before a comment or the end of the line), ':' (before a space).
constexpr auto kPlainStop = [] {
    std::array<bool, 256> stop{};
    stop['\n'] = stop['\r'] = stop[' '] = stop[':'] = true;
    return stop;
}();

// The first of those characters at or after `p`, or `end`: sixteen bytes at a
// time where sixteen remain, the byte index of the first mark taken from the
// lowest set bit of the little-endian words the marks read as.
const char* next_plain_stop(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        using Bytes = unsigned char __attribute__((vector_size(16)));
        while (end - p >= 16) {
            Bytes chunk;
            std::memcpy(&chunk, p, sizeof chunk);
            const auto marks =
                reinterpret_cast<Bytes>((chunk == ' ') | (chunk == ':') | (chunk == '\n') | (chunk == '\r'));
            std::uint64_t halves[2];
            std::memcpy(halves, &marks, sizeof halves);
            if (halves[0] != 0) return p + std::countr_zero(halves[0]) / 8;
            if (halves[1] != 0) return p + 8 + std::countr_zero(halves[1]) / 8;
            p += 16;
        }
    }
    while (p < end && !kPlainStop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

bool is_anchor_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// libyaml forgets a possible simple key after 1024 characters; a key this
// scanner reads stays well inside that.
constexpr std::size_t kLongestKey = 1000;

// How deep flow collections may nest here.
constexpr int kDeepestFlow = 16;

// The characters at which a plain scalar inside a flow collection ends, or
// after which this scanner gives up ('#', a line feed).
constexpr auto kFlowStop = [] {
    std::array<bool, 256> stop{};
    for (const char c : {',', '[', ']', '{', '}', '#', '\n', '\r'}) stop[static_cast<unsigned char>(c)] = true;
    return stop;
}();

// Every reader returns false to give up on the text, which then goes to
// libyaml whole.
class Scanner {
public:
    Scanner(std::string_view text, EndMarks ends)
        : text_(text), p_(text.data()), end_(text.data() + text.size()), keep_ends_(ends == EndMarks::Keep) {
        list_.events.reserve(text.size() / 10 + 16);
        list_.arena.reserve(text.size() / 2 + 16);
        if (keep_ends_) list_.end_marks.reserve(list_.events.capacity());
    }

    bool run() {
        while (true) {
            if (!next_content_line()) break;
            if (!key_line()) return false;
        }
        // The end of the text closes the mappings indented deeper than the
        // last line is long, there; then the others, at the start of the line
        // after it when it holds anything.
        const std::size_t last = column();
        while (!open_.empty() && open_.back().indent > last) close_top(here());
        const Mark end_mark{line_ + (last == 0 ? 0 : 1), 0};
        while (!open_.empty()) close_top(end_mark);
        return true;
    }

    EventList take() && { return std::move(list_); }

private:
    struct Open {
        std::size_t indent;
        std::uint32_t index;
    };

    std::size_t column() const { return static_cast<std::size_t>(p_ - line_start_); }
    Mark here() const { return {line_, column()}; }
    std::uint32_t next_index() const { return static_cast<std::uint32_t>(list_.events.size()); }
    char peek(std::size_t ahead = 0) const { return p_ + ahead < end_ ? p_[ahead] : '\0'; }
    // A space, a line break or the end of the text.
    static bool blankz(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\0'; }
    // Whether p_ (inside the text) stands at a line break: "\n", or "\r\n".
    bool at_break() const { return *p_ == '\n' || *p_ == '\r'; }
    // Moves past the line break at p_.
    void skip_break() {
        p_ += *p_ == '\r' ? 2 : 1;
        new_line();
    }

    void new_line() {
        // p_ stands just after a line break.
        ++line_;
        line_start_ = p_;
    }

    void skip_spaces() {
        while (p_ < end_ && *p_ == ' ') ++p_;
    }

    // Moves to the first character of the next line that holds something
    // other than spaces and a comment; false at the end of the text.
    bool next_content_line() {
        while (true) {
            skip_spaces();
            if (p_ == end_) return false;
            if (*p_ == '#') {
                const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
                if (nl == nullptr) {
                    p_ = end_;
                    return false;
                }
                p_ = static_cast<const char*>(nl);
            }
            if (!at_break()) return true;
            skip_break();
        }
    }

    // After a value: spaces, then a comment or the end of the line.
    bool end_of_line() {
        skip_spaces();
        if (p_ == end_) return true;
        if (*p_ == '#') {
            if (p_[-1] != ' ') return false;  // a '#' that touches the value
            const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
            p_ = nl == nullptr ? end_ : static_cast<const char*>(nl);
            if (p_ == end_) return true;
        }
        if (!at_break()) return false;
        skip_break();
        return true;
    }

    // Adds an event, and where libyaml's parse ends it when end marks are kept.
    void push(Event event, Mark end) {
        list_.events.push_back(event);
        if (keep_ends_) list_.end_marks.push_back(end);
    }

    // A block mapping's end takes no room: libyaml's ends where it starts.
    void close_top(Mark mark) {
        list_.events[open_.back().index].close(next_index());
        open_.pop_back();
        push(Event::end(mark, EventKind::MappingEnd), mark);
    }

    // A block mapping starts at `mark` (its anchor, or its first key) and, for
    // libyaml, ends at its first key, where the scanner stands.
    void open_mapping(Mark mark, std::size_t indent) {
        open_.push_back({indent, next_index()});
        push(Event::start(mark, EventKind::MappingStart, false), here());
    }

    // A scalar read into the arena from `offset`; it ends at scalar_end_.
    void push_scalar(Mark mark, std::size_t offset, ScalarStyle style) {
        push(Event::scalar(mark, static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(list_.arena.size() - offset), style, ScalarTag::None),
             scalar_end_);
    }

    // A line whose content starts at the current column: one key of the
    // innermost open mapping (opening the document's mapping, or closing
    // inner ones, first), and its value.
    bool key_line() {
        const std::size_t col = column();
        // "---" and "..." at the start of a line mark documents.
        if (col == 0 && end_ - p_ >= 3 && (std::memcmp(p_, "---", 3) == 0 || std::memcmp(p_, "...", 3) == 0) &&
            blankz(peek(3))) {
            return false;
        }
        if (open_.empty()) {
            if (document_seen_) return false;
            document_seen_ = true;
            open_mapping(here(), col);
        } else {
            while (col < open_.back().indent) {
                close_top(here());
                if (open_.empty()) return false;  // less indented than the document's mapping
            }
            if (col != open_.back().indent) return false;
        }
        // The key.
        const Mark key_mark = here();
        const std::size_t offset = list_.arena.size();
        ScalarStyle style = ScalarStyle::Plain;
        const char c = *p_;
        if (c == '\'') {
            if (!single_quoted()) return false;
            style = ScalarStyle::SingleQuoted;
            skip_spaces();
        } else if (c == '"') {
            if (!double_quoted()) return false;
            style = ScalarStyle::DoubleQuoted;
            skip_spaces();
        } else {
            if (!plain_start(c) || c == '-') return false;
            if (!plain()) return false;
        }
        if (peek() != ':' || !blankz(peek(1))) return false;
        if (column() - key_mark.column > kLongestKey) return false;
        push_scalar(key_mark, offset, style);
        ++p_;
        const Mark after_colon = here();
        return value(after_colon);
    }

    // What follows a key's ':'.
    bool value(Mark after_colon) {
        skip_spaces();
        std::optional<Mark> anchored;
        Mark anchor_end{};
        if (peek() == '&') {
            anchored = here();
            const std::string_view name = anchor_name();
            if (name.empty() || !blankz(peek())) return false;
            anchor_end = here();
            // An alias names the latest anchor of its name.
            anchors_.insert_or_assign(name, next_index());
            list_.anchors.emplace_back(next_index(), std::string(name));
            skip_spaces();
        }
        const char c = peek();
        if (c == '\0' || c == '\n' || c == '\r' || c == '#') {
            if (c == '#' && p_[-1] != ' ') return false;
            if (!end_of_line()) return false;
            // An empty value ends where it starts, or after its anchor.
            return value_below(anchored ? *anchored : after_colon, anchored ? anchor_end : after_colon,
                               anchored.has_value());
        }
        const Mark mark = anchored ? *anchored : here();
        const std::size_t offset = list_.arena.size();
        switch (c) {
            case '*': {
                if (anchored) return false;
                const std::string_view name = anchor_name();
                if (name.empty() || !blankz(peek())) return false;
                const std::uint32_t* target = find_anchor(name);
                if (target == nullptr) return false;  // libyaml reports it, after its own look ahead
                push(Event::alias(mark, *target), here());
                break;
            }
            case '\'':
                if (!single_quoted()) return false;
                push_scalar(mark, offset, ScalarStyle::SingleQuoted);
                break;
            case '"':
                if (!double_quoted()) return false;
                push_scalar(mark, offset, ScalarStyle::DoubleQuoted);
                break;
            case '|':
                // The block reads its own lines, up to the next content line.
                return literal(mark);
            case '{':
            case '[':
                if (!flow(mark, 1)) return false;
                break;
            default:
                if (!plain_start(c)) return false;
                if (!plain()) return false;
                if (peek() == ':') return false;  // a second ':' on the line
                push_scalar(mark, offset, ScalarStyle::Plain);
                break;
        }
        if (!end_of_line()) return false;
        // A value on the key's line ends there: a deeper line after it would
        // continue a plain scalar or be an error, which libyaml tells apart.
        if (next_content_line() && column() > open_.back().indent) return false;
        return true;
    }

    // A key's value that is not on the key's line: a nested mapping on the
    // lines below, indented deeper than the key, or else an empty scalar.
    bool value_below(Mark mark, Mark empty_end, bool anchored) {
        const bool more = next_content_line();
        if (more && column() > open_.back().indent) {
            open_mapping(anchored ? mark : here(), column());
            return true;
        }
        push(Event::scalar(mark, static_cast<std::uint32_t>(list_.arena.size()), 0, ScalarStyle::Plain,
                           ScalarTag::None),
             empty_end);
        return true;
    }

    // A flow mapping or sequence at p_ that closes on its line, holding plain
    // and quoted scalars and flow collections like it: `{a: 1, b: [x, "y"]}`.
    // Anything else in it - an entry without a value, an empty one, a comma
    // before the end, a comment, a line break, an anchor, a tag, a ':' inside
    // a plain scalar, a pair inside a sequence - makes the scanner give up.
    // `mark` is where its node starts: its anchor, or the bracket.
    bool flow(Mark mark, int depth) {
        if (depth > kDeepestFlow) return false;
        const bool mapping = *p_ == '{';
        const char close = mapping ? '}' : ']';
        const std::uint32_t start = next_index();
        ++p_;
        push(Event::start(mark, mapping ? EventKind::MappingStart : EventKind::SequenceStart, true), here());
        skip_spaces();
        if (peek() != close) {
            while (true) {
                if (mapping) {
                    const char* key_start = p_;
                    if (!flow_scalar()) return false;
                    skip_spaces();
                    if (peek() != ':' || peek(1) != ' ') return false;
                    if (static_cast<std::size_t>(p_ - key_start) > kLongestKey) return false;
                    ++p_;
                    skip_spaces();
                }
                if (!flow_node(depth)) return false;
                skip_spaces();
                if (peek() == close) break;
                if (peek() != ',') return false;
                ++p_;
                skip_spaces();
                if (peek() == close || peek() == ',') return false;
            }
        }
        list_.events[start].close(next_index());
        const Mark closing = here();
        ++p_;
        push(Event::end(closing, mapping ? EventKind::MappingEnd : EventKind::SequenceEnd), here());
        return true;
    }

    // A value inside a flow collection: a scalar, or a flow collection.
    bool flow_node(int depth) {
        const char c = peek();
        if (c == '{' || c == '[') return flow(here(), depth + 1);
        return flow_scalar();
    }

    // A quoted or plain scalar inside a flow collection.
    bool flow_scalar() {
        const Mark mark = here();
        const std::size_t offset = list_.arena.size();
        const char c = peek();
        if (c == '\'') {
            if (!single_quoted()) return false;
            push_scalar(mark, offset, ScalarStyle::SingleQuoted);
            return true;
        }
        if (c == '"') {
            if (!double_quoted()) return false;
            push_scalar(mark, offset, ScalarStyle::DoubleQuoted);
            return true;
        }
        if (!plain_start(c)) return false;
        if (!flow_plain()) return false;
        push_scalar(mark, offset, ScalarStyle::Plain);
        return true;
    }

    // A plain scalar inside a flow collection, into the arena: it ends before
    // ',', a bracket, or ": ", and the spaces before them.
    bool flow_plain() {
        const char* const start = p_;
        const char* p = p_;
        const char* last = p;  // just after the last non-space character
        while (p < end_) {
            const char c = *p;
            if (c == ' ') {
                const char* spaces = p;
                while (p < end_ && *p == ' ') ++p;
                if (p == end_ || kFlowStop[static_cast<unsigned char>(*p)] || (*p == ':' && blankz_at(p + 1))) {
                    p = spaces;
                    break;
                }
                continue;
            }
            if (c == ':') {
                if (blankz_at(p + 1)) break;
                return false;  // "a:b", "a:," - where libyaml's versions differ
            }
            if (kFlowStop[static_cast<unsigned char>(c)]) {
                if (c == '#' || c == '\n' || c == '\r') return false;  // a '#' inside, or a line break
                break;
            }
            ++p;
            last = p;
        }
        list_.arena.append(start, static_cast<std::size_t>(last - start));
        p_ = last;
        scalar_end_ = here();
        return true;
    }

    bool blankz_at(const char* at) const { return at == end_ || blankz(*at); }

    std::string_view anchor_name() {
        ++p_;  // '&' or '*'
        const char* start = p_;
        while (p_ < end_ && is_anchor_char(*p_)) ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    const std::uint32_t* find_anchor(std::string_view name) const {
        const auto it = anchors_.find(name);
        return it == anchors_.end() ? nullptr : &it->second;
    }

    // Whether a plain scalar may start with `c` (at p_) in a block.
    bool plain_start(char c) const {
        switch (c) {
            case '-': return !blankz(peek(1));
            case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*':
            case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case ' ': case '\n': case '\r':
            case '\0':
                return false;
            default: return true;
        }
    }

    // A plain scalar on one line, into the arena. It ends before ": ", " #",
    // or the spaces at the end of the line.
    bool plain() {
        // A local cursor: p_ is written back once, not at every byte.
        const char* const start = p_;
        const char* p = p_;
        const char* last = p;  // just after the last non-space character
        while (p < end_) {
            // The run of characters that cannot end the scalar, in one step.
            p = next_plain_stop(p, end_);
            if (p != start && p[-1] != ' ') last = p;
            if (p == end_) break;
            const char c = *p;
            if (c == '\n' || c == '\r') break;
            if (c == ' ') {
                const char* spaces = p;
                while (p < end_ && *p == ' ') ++p;
                if (p == end_ || *p == '\n' || *p == '\r' || *p == '#') {
                    p = spaces;
                    break;
                }
                continue;
            }
            if (c == ':' && blankz_at(p + 1)) break;
            ++p;
            last = p;
        }
        list_.arena.append(start, static_cast<std::size_t>(last - start));
        p_ = last;
        scalar_end_ = here();
        skip_spaces();
        // At the end of the line, the next line must not continue it; the
        // caller checks the next content line's indentation.
        return true;
    }

    // 'text' on one line, '' standing for one quote.
    bool single_quoted() {
        ++p_;
        while (true) {
            const void* q = std::memchr(p_, '\'', static_cast<std::size_t>(end_ - p_));
            if (q == nullptr) return false;
            const char* quote = static_cast<const char*>(q);
            if (std::memchr(p_, '\n', static_cast<std::size_t>(quote - p_)) != nullptr) return false;
            list_.arena.append(p_, static_cast<std::size_t>(quote - p_));
            p_ = quote + 1;
            scalar_end_ = here();
            if (peek() != '\'') return true;
            list_.arena += '\'';
            ++p_;
        }
    }

    // "text" on one line with the escapes people use.
    bool double_quoted() {
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ != '\n' && *p_ != '\r') ++p_;
            list_.arena.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || at_break()) return false;
            if (*p_ == '"') {
                ++p_;
                scalar_end_ = here();
                return true;
            }
            ++p_;  // the backslash
            const char e = peek();
            char plain = 0;
            int digits = 0;
            switch (e) {
                case '0': plain = '\0'; break;
                case 'a': plain = '\a'; break;
                case 'b': plain = '\b'; break;
                case 't': plain = '\t'; break;
                case 'n': plain = '\n'; break;
                case 'v': plain = '\v'; break;
                case 'f': plain = '\f'; break;
                case 'r': plain = '\r'; break;
                case 'e': plain = '\x1B'; break;
                case ' ': plain = ' '; break;
                case '"': plain = '"'; break;
                case '/': plain = '/'; break;
                case '\\': plain = '\\'; break;
                case 'x': digits = 2; break;
                case 'u': digits = 4; break;
                case 'U': digits = 8; break;
                default: return false;
            }
            ++p_;
            if (digits == 0) {
                list_.arena += plain;
                continue;
            }
            std::uint32_t value = 0;
            for (int i = 0; i < digits; ++i) {
                const int h = hex_value(peek());
                if (h < 0) return false;
                value = value * 16 + static_cast<std::uint32_t>(h);
                ++p_;
            }
            if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
            append_utf8(list_.arena, value);
        }
    }

    // A literal block, `|` or `|-`, whose lines are indented deeper than the
    // key; the first line sets the indentation.
    bool literal(Mark mark) {
        ++p_;
        bool strip = false;
        if (peek() == '-') {
            strip = true;
            ++p_;
        }
        if (!blankz(peek())) return false;
        if (!end_of_line()) return false;
        if (p_ == end_) return false;
        const std::size_t parent = open_.back().indent;
        skip_spaces();
        const std::size_t indent = column();
        if (indent <= parent || p_ == end_ || at_break()) return false;
        const std::size_t offset = list_.arena.size();
        std::size_t breaks = 0;  // line feeds read but not yet written
        bool ended_with_break = false;
        while (true) {
            // At the block's indentation, on a line with content.
            list_.arena.append(breaks, '\n');
            breaks = 0;
            const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
            const char* stop = nl == nullptr ? end_ : static_cast<const char*>(nl);
            // The line's text, without the "\r" of a "\r\n": the block's
            // line breaks read as "\n".
            const char* text_end = stop != end_ && stop[-1] == '\r' ? stop - 1 : stop;
            list_.arena.append(p_, static_cast<std::size_t>(text_end - p_));
            p_ = stop;
            if (p_ == end_) {
                ended_with_break = false;
                break;
            }
            ++p_;
            new_line();
            ended_with_break = true;
            breaks = 1;
            // Lines with only spaces, up to the indentation, are line breaks.
            while (true) {
                while (p_ < end_ && *p_ == ' ' && column() < indent) ++p_;
                if (p_ < end_ && at_break()) {
                    ++breaks;
                    skip_break();
                    continue;
                }
                break;
            }
            if (column() != indent || p_ == end_) break;
        }
        if (!strip && ended_with_break) list_.arena += '\n';
        // libyaml ends the block after the last line break it read (at the
        // start of the line after it), or at the end of a last line without one.
        scalar_end_ = ended_with_break ? Mark{line_, 0} : here();
        push_scalar(mark, offset, ScalarStyle::Literal);
        // The block ends at a less indented line: it must be a key of an
        // open mapping, which the next key line checks; a comment there is
        // skipped as anywhere else.
        if (p_ != end_) p_ = line_start_;
        return true;
    }

    std::string_view text_;
    const char* p_;
    const char* end_;
    const char* line_start_ = text_.data();
    std::size_t line_ = 0;
    EventList list_;
    std::vector<Open> open_;
    std::unordered_map<std::string_view, std::uint32_t> anchors_;  // name -> the event it is on
    bool document_seen_ = false;
    bool keep_ends_;
    Mark scalar_end_{};  // where the scalar read last ends
};

}  // namespace

std::optional<EventList> scan_common_yaml(std::string_view text, EndMarks ends) {
    if (!all_readable(text)) return std::nullopt;
    Scanner scanner(text, ends);
    if (!scanner.run()) return std::nullopt;
    return std::move(scanner).take();
}

namespace {
std::atomic<bool> fast_scanner_switch{true};
}  // namespace

bool fast_scanner_enabled() { return fast_scanner_switch.load(std::memory_order_relaxed); }

void set_fast_scanner_enabled(bool enabled) { fast_scanner_switch.store(enabled, std::memory_order_relaxed); }

}  // namespace corvane
