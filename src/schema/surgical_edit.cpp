#include "schema/surgical_edit.hpp"

#include <yaml.h>

#include <algorithm>
#include <expected>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "schema/decoder.hpp"
#include "schema/libyaml_parser.hpp"
#include "schema/manifest.hpp"
#include "schema/scalar.hpp"
#include "schema/validate.hpp"

namespace corvane {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// ---- the nodes of the document, with the bytes they stand on --------------

// One node of the first document. Positions are byte offsets into the whole
// text, a byte-order mark included.
struct SourceNode {
    enum class Kind : std::uint8_t { Scalar, Mapping, Sequence, Alias };
    Kind kind = Kind::Scalar;
    bool flow = false;          // a flow mapping or sequence
    bool plain = false;         // a plain scalar
    bool block_scalar = false;  // a literal or folded scalar
    std::size_t begin = 0;      // where the node starts, its anchor and tag included
    std::size_t end = 0;        // where libyaml ends it
    std::string value;          // a scalar's text
    std::string anchor;
    std::size_t target = kNone;       // an alias: the node it names
    std::size_t subtree_end = 0;      // the index after the node's last descendant
    std::vector<std::size_t> children;  // a mapping: key, value, key, value...; a sequence: items
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text's lines as YAML counts them (CR LF, CR, LF, and the Unicode line
// breaks NEL, LS and PS), and the bytes of libyaml's marks.
class Lines {
public:
    Lines(std::string_view text, std::size_t bom) : text_(text), bom_(bom) {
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

    // The length of the line break at `i`, or 0.
    std::size_t break_length(std::size_t i) const {
        const auto at = [&](std::size_t k) { return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0U; };
        if (at(i) == '\r') return at(i + 1) == '\n' ? 2 : 1;
        if (at(i) == '\n') return 1;
        if (at(i) == 0xC2 && at(i + 1) == 0x85) return 2;
        if (at(i) == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return 3;
        return 0;
    }

    // The byte of a mark: its line, then as many characters as its column
    // (libyaml counts columns after a byte-order mark).
    std::size_t byte_of(const yaml_mark_t& mark) const {
        if (mark.line >= starts_.size()) return text_.size();
        std::size_t pos = starts_[mark.line] + (mark.line == 0 ? bom_ : 0);
        for (std::size_t column = 0; column < mark.column && pos < text_.size(); ++column) {
            const auto lead = static_cast<unsigned char>(text_[pos]);
            pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        }
        return std::min(pos, text_.size());
    }

    std::size_t line_of(std::size_t pos) const {
        return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
    }
    // 1-based, as messages count.
    std::size_t number_of(std::size_t pos) const { return line_of(pos) + 1; }
    std::size_t start_of_line(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
    std::size_t line_start(std::size_t pos) const { return starts_[line_of(pos)]; }
    // Where the line break that ends the line of `pos` begins (the text's end for the last line).
    std::size_t line_end(std::size_t pos) const {
        const std::size_t line = line_of(pos);
        if (line + 1 >= starts_.size()) return text_.size();
        const std::size_t next = starts_[line + 1];
        for (std::size_t n = 3; n >= 1; --n) {
            if (next >= starts_[line] + n && break_length(next - n) == n) return next - n;
        }
        return next;
    }
    // The start of the next line, or the text's end.
    std::size_t after_line(std::size_t pos) const {
        const std::size_t line = line_of(pos);
        return line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
    }

private:
    std::string_view text_;
    std::size_t bom_;
    std::vector<std::size_t> starts_;
};

class Document {
public:
    // The nodes of the first document of text that decoded in update form.
    static std::optional<Document> parse(std::string_view text) {
        Document doc(text);
        if (!doc.collect()) return std::nullopt;
        return doc;
    }

    std::string_view text() const { return text_; }
    const Lines& lines() const { return lines_; }
    // The manifest quotes its texts with double quotes more often than with single ones.
    bool quotes_double() const { return double_quoted_ > single_quoted_; }
    const SourceNode& node(std::size_t i) const { return nodes_[i]; }
    bool empty() const { return nodes_.empty(); }

    // The alias of the node `i`, as a node: the node it names.
    std::size_t resolved(std::size_t i) const {
        return nodes_[i].kind == SourceNode::Kind::Alias ? nodes_[i].target : i;
    }

    // The line of the first alias outside [first, last) that names a node in
    // it, and that node; kNone when no alias does.
    std::pair<std::size_t, std::size_t> alias_into(std::size_t first, std::size_t last) const {
        for (const auto& [alias, target] : aliases_) {
            if (target >= first && target < last && (alias < first || alias >= last)) {
                return {lines_.number_of(nodes_[alias].begin), target};
            }
        }
        return {kNone, kNone};
    }

    // The entries (key, value) of mapping `m` whose key reads as `key`.
    std::vector<std::pair<std::size_t, std::size_t>> find(std::size_t m, std::string_view key) const {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        const auto& children = nodes_[m].children;
        for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
            const SourceNode& k = nodes_[resolved(children[i])];
            if (k.kind == SourceNode::Kind::Scalar && k.value == key) found.emplace_back(children[i], children[i + 1]);
        }
        return found;
    }

    // Where the node's own text ends: a block scalar without the line breaks
    // and blanks that follow its last character, a block collection with its
    // last entry.
    std::size_t content_end(std::size_t i) const {
        const SourceNode& n = nodes_[i];
        if (n.kind == SourceNode::Kind::Scalar && n.block_scalar) {
            std::size_t end = n.end;
            while (end > n.begin && (is_blank(text_[end - 1]) || text_[end - 1] == '\n' || text_[end - 1] == '\r')) {
                --end;
            }
            return end;
        }
        if ((n.kind == SourceNode::Kind::Mapping || n.kind == SourceNode::Kind::Sequence) && !n.flow) {
            return n.children.empty() ? n.begin : content_end(n.children.back());
        }
        return n.end;
    }

    // The node ends in a block scalar whose text takes its last line break
    // (clipped or kept, not stripped with `-`).
    bool ends_in_block_scalar(std::size_t i) const {
        const SourceNode& n = nodes_[i];
        if (n.kind == SourceNode::Kind::Scalar) return n.block_scalar && chomping(n) != '-';
        if ((n.kind == SourceNode::Kind::Mapping || n.kind == SourceNode::Kind::Sequence) && !n.flow &&
            !n.children.empty()) {
            return ends_in_block_scalar(n.children.back());
        }
        return false;
    }

    // A block scalar that keeps its final line breaks (the `+` indicator):
    // its text goes on to its end.
    bool keeps_breaks(std::size_t i) const {
        const SourceNode& n = nodes_[i];
        if (n.kind == SourceNode::Kind::Scalar && n.block_scalar) return chomping(n) == '+';
        if ((n.kind == SourceNode::Kind::Mapping || n.kind == SourceNode::Kind::Sequence) && !n.flow &&
            !n.children.empty()) {
            return keeps_breaks(n.children.back());
        }
        return false;
    }

private:
    // A block scalar's chomping indicator, '-', '+' or 0 (clip): among the
    // characters after its `|` or `>`, which follows its anchor and tag.
    char chomping(const SourceNode& n) const {
        std::size_t p = n.begin;
        const std::size_t end = lines_.line_end(n.begin);
        while (p < end && text_[p] != '|' && text_[p] != '>') {
            if (text_[p] == '!' || text_[p] == '&') {
                while (p < end && !is_blank(text_[p])) ++p;  // a tag or anchor, which may hold either
            } else {
                ++p;
            }
        }
        for (++p; p < end && !is_blank(text_[p]); ++p) {
            if (text_[p] == '-' || text_[p] == '+') return text_[p];
        }
        return 0;
    }

    explicit Document(std::string_view text)
        : text_(text), bom_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0), lines_(text, bom_) {}

    bool collect() {
        const std::string_view body = text_.substr(bom_);
        Parser p;
        yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
        OwnedEvent ev;
        std::vector<std::size_t> open;
        std::unordered_map<std::string, std::size_t> anchors;
        while (true) {
            ev.release();
            if (!yaml_parser_parse(&p.parser, &ev.event)) return false;
            ev.live = true;
            const yaml_event_t& e = ev.event;
            if (e.type == YAML_DOCUMENT_END_EVENT || e.type == YAML_STREAM_END_EVENT) break;
            const auto add = [&](SourceNode::Kind kind, const yaml_char_t* anchor) {
                SourceNode n;
                n.kind = kind;
                n.begin = lines_.byte_of(e.start_mark);
                n.end = lines_.byte_of(e.end_mark);
                if (anchor != nullptr) {
                    n.anchor = reinterpret_cast<const char*>(anchor);
                    anchors[n.anchor] = nodes_.size();
                }
                if (!open.empty()) nodes_[open.back()].children.push_back(nodes_.size());
                nodes_.push_back(std::move(n));
                return nodes_.size() - 1;
            };
            switch (e.type) {
                case YAML_SCALAR_EVENT: {
                    const std::size_t i = add(SourceNode::Kind::Scalar, e.data.scalar.anchor);
                    auto& n = nodes_[i];
                    n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                    n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    if (e.data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE) ++single_quoted_;
                    if (e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) ++double_quoted_;
                    n.block_scalar = e.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                     e.data.scalar.style == YAML_FOLDED_SCALAR_STYLE;
                    n.subtree_end = i + 1;
                    break;
                }
                case YAML_MAPPING_START_EVENT:
                case YAML_SEQUENCE_START_EVENT: {
                    const bool mapping = e.type == YAML_MAPPING_START_EVENT;
                    const std::size_t i = add(mapping ? SourceNode::Kind::Mapping : SourceNode::Kind::Sequence,
                                              mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
                    nodes_[i].flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                             : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                    open.push_back(i);
                    break;
                }
                case YAML_MAPPING_END_EVENT:
                case YAML_SEQUENCE_END_EVENT: {
                    if (open.empty()) return false;
                    auto& n = nodes_[open.back()];
                    n.end = lines_.byte_of(e.end_mark);
                    n.subtree_end = nodes_.size();
                    open.pop_back();
                    break;
                }
                case YAML_ALIAS_EVENT: {
                    const auto found = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                    if (found == anchors.end()) return false;
                    const std::size_t i = add(SourceNode::Kind::Alias, nullptr);
                    nodes_[i].target = found->second;
                    nodes_[i].subtree_end = i + 1;
                    aliases_.emplace_back(i, found->second);
                    break;
                }
                default: break;
            }
        }
        return open.empty();
    }

    std::string_view text_;
    std::size_t bom_;
    Lines lines_;
    std::vector<SourceNode> nodes_;
    std::vector<std::pair<std::size_t, std::size_t>> aliases_;  // (alias, the node it names)
    std::size_t single_quoted_ = 0;
    std::size_t double_quoted_ = 0;
};

// ---- how a new value is written -------------------------------------------

// Characters that would make a plain scalar read otherwise: the YAML
// indicators at its start, line breaks and the Unicode characters libyaml
// does not take as they are.
bool unprintable_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    length = 1;
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) return false;
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U; };
    length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c == 0xC2 && at(i + 1) < 0xA0) return true;                                        // C1 controls, NEL
    if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return true;  // LS, PS
    if (c == 0xEF && at(i + 1) == 0xBB && at(i + 2) == 0xBF) return true;                  // BOM
    if (c == 0xEF && at(i + 1) == 0xBF && (at(i + 2) == 0xBE || at(i + 2) == 0xBF)) return true;  // non-characters
    return false;
}

bool all_printable(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n;
        if (unprintable_at(s, i, n)) return false;
        i += n;
    }
    return true;
}

// Whether a text can stand plain, in a block or a flow context, and read back
// as the same text.
bool plain_reads_back(std::string_view s, bool flow) {
    if (s.empty() || scalar::reads_as_non_text(s) || !all_printable(s)) return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) return false;
    if (is_blank(s.back()) || s.back() == ':') return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    if (s.find('\t') != std::string_view::npos || s.starts_with("...")) return false;
    if (flow && s.find_first_of(",[]{}") != std::string_view::npos) return false;
    // libyaml refuses an implicit key longer than this; keep values to it too.
    return s.size() <= 1024;
}

std::string double_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n;
        const bool odd = unprintable_at(s, i, n);
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (!odd) {
            out.append(s.substr(i, n));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (n == 2) {
            // U+0080 to U+009F: C2 80..9F.
            const auto low = static_cast<unsigned char>(s[i + 1]);
            out += "\\x";
            out += kHex[low >> 4];
            out += kHex[low & 0xF];
        } else {
            // LS, PS, the byte-order mark and the two non-characters, by code point.
            const std::uint32_t cp = ((c & 0x0FU) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3FU) << 6) |
                                     (static_cast<unsigned char>(s[i + 2]) & 0x3FU);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
        i += std::min(n, s.size() - i);
    }
    return out + "\"";
}

// A text as a scalar that reads back as that text: plain where it can be,
// else single-quoted (double-quoted where the manifest quotes so), else
// double-quoted with escapes.
std::string text_scalar(std::string_view s, bool flow, bool double_quotes) {
    if (plain_reads_back(s, flow)) return std::string(s);
    if (double_quotes) return double_quoted(s);
    if (all_printable(s) && s.find('\t') == std::string_view::npos && s.size() <= 1024) {
        std::string out = "'";
        for (char c : s) {
            out += c;
            if (c == '\'') out += '\'';
        }
        return out + "'";
    }
    return double_quoted(s);
}

// The scalar of a field's new value: an integer as given (any form the
// manifest reads), a text by text_scalar.
std::string value_scalar(const ReaderField& field, std::string_view value, bool flow, bool double_quotes) {
    if (field.kind.max != 0) return std::string(value);
    return text_scalar(value, flow, double_quotes);
}

// ---- the plan: which bytes change ------------------------------------------

struct Splice {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

using Blocked = std::unexpected<EditBlock>;

class Planner {
public:
    Planner(const Document& doc, std::string_view eol)
        : doc_(doc), text_(doc.text()), eol_(eol), double_quotes_(doc.quotes_double()) {}

    const std::vector<Splice>& splices() const { return splices_; }

    // The readers map: its node (kNone when `readers_config:` holds nothing
    // but stands), the key's node, and the reader's entry if it has one.
    struct Place {
        std::size_t section = kNone;
        std::size_t readers_key = kNone;
        std::size_t readers = kNone;
        std::size_t reader_key = kNone;
        std::size_t reader = kNone;
    };

    std::expected<Place, EditBlock> locate(std::string_view reader_id) const {
        Place place;
        if (doc_.empty() || doc_.node(0).kind != SourceNode::Kind::Mapping) {
            return Blocked(EditBlock{"the document is not a mapping", 1});
        }
        const auto sections = doc_.find(0, kManifestKey);
        if (sections.empty()) return Blocked(EditBlock{"no corvane section", 1});
        if (sections.size() > 1) return twice("the key corvane", sections);
        CORVANE_TRY(shared("the corvane section", sections[0].second));
        place.section = sections[0].second;
        const auto readers = doc_.find(place.section, "readers_config");
        if (readers.size() != 1) return Blocked(EditBlock{"no readers_config", line(place.section)});
        place.readers_key = readers[0].first;
        CORVANE_TRY(shared("readers_config", readers[0].second));
        if (doc_.node(readers[0].second).kind == SourceNode::Kind::Mapping) {
            place.readers = readers[0].second;
            const auto entries = doc_.find(place.readers, reader_id);
            if (entries.size() > 1) return twice("the reader id", entries);
            if (!entries.empty()) {
                place.reader_key = entries[0].first;
                place.reader = entries[0].second;
            }
        }
        return place;
    }

    // Changes the fields `changed` (field index, new value or unset) of the
    // reader in place.
    std::expected<void, EditBlock> set_fields(const Place& place,
                                              const std::vector<std::pair<std::size_t, const std::optional<std::string>*>>& changed) {
        const std::size_t r = place.reader;
        const SourceNode& reader = doc_.node(r);
        if (reader.kind == SourceNode::Kind::Alias) {
            return Blocked(EditBlock{"the reader is an alias of the one at line " + std::to_string(line(reader.target)),
                                     line(r)});
        }
        CORVANE_TRY(shared("the reader", r));
        if (reader.kind != SourceNode::Kind::Mapping) return Blocked(EditBlock{"the reader is not a mapping", line(r)});
        if (const auto merge = doc_.find(r, "<<"); !merge.empty()) {
            return Blocked(EditBlock{"the reader has a merge key (<<)", line(merge[0].first)});
        }
        std::vector<std::pair<std::string_view, std::string_view>> added;  // key, value as given
        std::vector<const ReaderField*> added_fields;
        for (const auto& [index, value] : changed) {
            const ReaderField& field = kReaderFields[index];
            const auto entries = doc_.find(r, field.name);
            if (entries.empty()) {
                if (*value) {
                    added.emplace_back(field.name, **value);
                    added_fields.push_back(&field);
                }
                continue;
            }
            const auto [key, v] = entries[0];
            if (const auto [alias_line, _] = doc_.alias_into(v, doc_.node(v).subtree_end); alias_line != kNone) {
                return Blocked(EditBlock{"the value of " + std::string(field.name) + " has an anchor, which the alias at line " +
                                             std::to_string(alias_line) + " also uses",
                                         line(v)});
            }
            if (*value) {
                CORVANE_TRY(replace_value(key, v, value_out(field, **value, reader.flow)));
            } else {
                CORVANE_TRY(remove_entry(r, key, v, "the reader"));
            }
        }
        if (added.empty()) return {};
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < added.size(); ++i) {
            entries.push_back(std::string(added[i].first) + ": " + value_out(*added_fields[i], added[i].second, reader.flow));
        }
        return append_entries(r, entries, "the reader");
    }

    // Appends a new reader: `fields` are its entries' key and value scalars.
    std::expected<void, EditBlock> add_reader(const Place& place, std::string_view reader_id,
                                              const std::vector<std::pair<const ReaderField*, std::string_view>>& fields) {
        const auto flow_reader = [&]() {
            std::string out = "{";
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) out += ", ";
                out += std::string(fields[i].first->name) + ": " + value_out(*fields[i].first, fields[i].second, true);
            }
            return out + "}";
        };
        if (place.readers == kNone) {
            // `readers_config:` with nothing after it.
            const SourceNode& section = doc_.node(place.section);
            const SourceNode& key = doc_.node(place.readers_key);
            if (section.flow) {
                return insert_value_after_colon(key.end, "{" + text_out(reader_id, true) + ": " + flow_reader() + "}");
            }
            const std::size_t key_start = doc_.lines().line_start(key.begin);
            CORVANE_TRY_ASSIGN(indent, indentation(key_start, key.begin));
            std::size_t colon = key.end;
            while (colon < text_.size() && is_blank(text_[colon])) ++colon;
            if (colon < text_.size() && text_[colon] == ':') ++colon;
            CORVANE_TRY(rest_is_comment(colon, key.begin));
            return insert_lines(doc_.lines().after_line(key.end),
                                block_reader(indent + "  ", indent + "    ", reader_id, fields));
        }
        const SourceNode& readers = doc_.node(place.readers);
        if (readers.flow) {
            return append_entries(place.readers, {text_out(reader_id, true) + ": " + flow_reader()}, "readers_config");
        }
        // In the style of the last reader that is a mapping.
        const auto& children = readers.children;
        std::string id_indent;
        std::optional<std::string> field_indent;
        bool flow = false;
        if (!children.empty()) {
            const SourceNode& last_key = doc_.node(children[children.size() - 2]);
            CORVANE_TRY_ASSIGN(indent, indentation(doc_.lines().line_start(last_key.begin), last_key.begin));
            id_indent = indent;
        }
        for (std::size_t i = children.size(); i >= 2; i -= 2) {
            const SourceNode& model = doc_.node(children[i - 1]);
            if (model.kind != SourceNode::Kind::Mapping) continue;
            flow = model.flow;
            if (!model.flow && !model.children.empty()) {
                const SourceNode& first = doc_.node(model.children[0]);
                const std::size_t start = doc_.lines().line_start(first.begin);
                if (auto indent = indentation(start, first.begin); indent && indent->size() > id_indent.size()) {
                    field_indent = *indent;
                }
            }
            break;
        }
        const std::string text = flow ? id_indent + text_out(reader_id, false) + ": " + flow_reader() + std::string(eol_)
                                      : block_reader(id_indent, field_indent.value_or(id_indent + "  "), reader_id, fields);
        return insert_after_node(children.back(), text);
    }

    std::expected<void, EditBlock> remove_reader(const Place& place) {
        const std::size_t key = place.reader_key;
        const std::size_t value = place.reader;
        if (const auto [alias_line, target] = doc_.alias_into(key, doc_.node(value).subtree_end); alias_line != kNone) {
            const std::string anchor = doc_.node(target).anchor;
            return Blocked(EditBlock{"the reader holds the anchor &" + anchor + ", which the alias at line " +
                                         std::to_string(alias_line) + " uses",
                                     line(target)});
        }
        const SourceNode& readers = doc_.node(place.readers);
        if (readers.flow) return remove_entry(place.readers, key, value, "readers_config");
        // The comment lines right above the reader, as deep as its id or
        // deeper, go with it; they follow whatever stands before it (a block
        // scalar's lines may look like comments).
        const auto& lines = doc_.lines();
        std::size_t first_line = lines.line_of(doc_.node(key).begin);
        const std::size_t column = doc_.node(key).begin - lines.line_start(doc_.node(key).begin);
        const auto& children = readers.children;
        const auto at = static_cast<std::size_t>(std::find(children.begin(), children.end(), key) - children.begin());
        const std::size_t before = at >= 2 ? doc_.content_end(children[at - 1]) : doc_.node(place.readers_key).end;
        const std::size_t floor = lines.line_of(before > 0 ? before - 1 : 0) + 1;
        while (first_line > floor) {
            const std::size_t start = lines.start_of_line(first_line - 1);
            const std::size_t end = lines.line_end(start);
            std::size_t p = start;
            while (p < end && text_[p] == ' ') ++p;
            if (p == end || text_[p] != '#' || p - start < column) break;
            --first_line;
        }
        return remove_lines(lines.start_of_line(first_line), key, value);
    }

private:
    // New texts are quoted as the manifest mostly quotes its own.
    std::string text_out(std::string_view s, bool flow) const { return text_scalar(s, flow, double_quotes_); }
    std::string value_out(const ReaderField& field, std::string_view s, bool flow) const {
        return value_scalar(field, s, flow, double_quotes_);
    }

    std::size_t line(std::size_t node) const { return doc_.lines().number_of(doc_.node(node).begin); }

    Blocked twice(const std::string& what, const std::vector<std::pair<std::size_t, std::size_t>>& entries) const {
        return Blocked(EditBlock{what + " is written twice (lines " + std::to_string(line(entries[0].first)) + " and " +
                                     std::to_string(line(entries[1].first)) + ")",
                                 line(entries[1].first)});
    }

    // A node on the way to the reader may be neither an alias nor anchored
    // and named by an alias: an edit there would change the other place too.
    std::expected<void, EditBlock> shared(const std::string& what, std::size_t node) const {
        const SourceNode& n = doc_.node(node);
        if (n.kind == SourceNode::Kind::Alias) {
            return Blocked(EditBlock{what + " is an alias of the node at line " + std::to_string(line(n.target)), line(node)});
        }
        if (!n.anchor.empty()) {
            if (const auto [alias_line, _] = doc_.alias_into(node, node + 1); alias_line != kNone) {
                return Blocked(EditBlock{what + " has the anchor &" + n.anchor + ", which the alias at line " +
                                             std::to_string(alias_line) + " also uses",
                                         line(node)});
            }
        }
        return {};
    }

    // The spaces in front of a block node on its line.
    std::expected<std::string, EditBlock> indentation(std::size_t line_start, std::size_t at) const {
        const std::string_view prefix = text_.substr(line_start, at - line_start);
        if (prefix.find_first_not_of(' ') != std::string_view::npos) {
            return Blocked(EditBlock{"a key does not begin its line", doc_.lines().number_of(at)});
        }
        return std::string(prefix);
    }

    // After a node's end its line holds blanks and perhaps a comment.
    std::expected<void, EditBlock> rest_is_comment(std::size_t pos, std::size_t node_begin) const {
        const std::size_t end = doc_.lines().line_end(pos);
        std::size_t p = pos;
        while (p < end && is_blank(text_[p])) ++p;
        if (p == end || (text_[p] == '#' && (p == pos ? p > 0 && is_blank(text_[p - 1]) : true))) return {};
        return Blocked(EditBlock{"more follows on the line", doc_.lines().number_of(node_begin)});
    }

    std::expected<void, EditBlock> single_line_flow(std::size_t m, const std::string& what) const {
        const SourceNode& n = doc_.node(m);
        if (doc_.lines().line_of(n.begin) != doc_.lines().line_of(n.end == 0 ? 0 : n.end - 1)) {
            return Blocked(EditBlock{what + " is a flow mapping written over several lines", line(m)});
        }
        return {};
    }

    std::string block_reader(const std::string& id_indent, const std::string& field_indent, std::string_view reader_id,
                             const std::vector<std::pair<const ReaderField*, std::string_view>>& fields) const {
        std::string out = id_indent + text_out(reader_id, false) + ":" + std::string(eol_);
        for (const auto& [field, value] : fields) {
            out += field_indent + std::string(field->name) + ": " + value_out(*field, value, false) + std::string(eol_);
        }
        return out;
    }

    std::expected<void, EditBlock> insert_value_after_colon(std::size_t pos, std::string value) {
        // An empty value stands right after its key's colon.
        std::size_t p = pos;
        while (p < text_.size() && is_blank(text_[p])) ++p;
        if (p >= text_.size() || text_[p] != ':') return Blocked(EditBlock{"no colon after the key", doc_.lines().number_of(pos)});
        splices_.push_back({p + 1, p + 1, " " + std::move(value)});
        return {};
    }

    std::expected<void, EditBlock> replace_value(std::size_t key, std::size_t v, std::string scalar) {
        const SourceNode& n = doc_.node(v);
        if (n.kind == SourceNode::Kind::Scalar && n.plain && n.value.empty() && n.begin == n.end) {
            return insert_value_after_colon(doc_.node(key).end, std::move(scalar));
        }
        if (n.kind == SourceNode::Kind::Mapping || n.kind == SourceNode::Kind::Sequence) {
            return Blocked(EditBlock{"the value is not a scalar", line(v)});
        }
        splices_.push_back({n.begin, doc_.content_end(v), std::move(scalar)});
        return {};
    }

    // Inserts whole lines at `pos`, the start of a line or the text's end.
    std::expected<void, EditBlock> insert_lines(std::size_t pos, std::string lines) {
        if (pos == text_.size() && doc_.lines().line_start(pos) != pos) {
            // The last line has no line break: keep it that way.
            lines.erase(lines.size() - eol_.size());
            lines.insert(0, eol_);
        }
        splices_.push_back({pos, pos, std::move(lines)});
        return {};
    }

    // Inserts whole lines after the node `v`, the last value of a block mapping.
    std::expected<void, EditBlock> insert_after_node(std::size_t v, std::string lines) {
        std::size_t pos;
        if (doc_.keeps_breaks(v)) {
            pos = doc_.node(v).end;
            if (doc_.lines().line_start(pos) != pos && pos != text_.size()) {
                return Blocked(EditBlock{"a block scalar keeps its final line breaks", line(v)});
            }
        } else {
            const std::size_t end = doc_.content_end(v);
            CORVANE_TRY(rest_is_comment(end, doc_.node(v).begin));
            pos = doc_.lines().after_line(end);
        }
        if (pos == text_.size() && doc_.lines().line_start(pos) != pos && doc_.ends_in_block_scalar(v)) {
            // A line after it would give its last line a break, and it the text of that break.
            return Blocked(EditBlock{"a block scalar ends the file without a line break", line(v)});
        }
        return insert_lines(pos, std::move(lines));
    }

    std::expected<void, EditBlock> append_entries(std::size_t m, const std::vector<std::string>& entries,
                                                  const std::string& what) {
        const SourceNode& n = doc_.node(m);
        if (n.flow) {
            CORVANE_TRY(single_line_flow(m, what));
            std::string joined;
            for (const auto& entry : entries) joined += (joined.empty() && n.children.empty() ? "" : ", ") + entry;
            if (n.children.empty()) {
                const std::size_t close = n.end - 1;
                if (text_[close] != '}') return Blocked(EditBlock{what + " does not end in }", line(m)});
                splices_.push_back({close, close, joined});
            } else {
                const std::size_t last = n.children.back();
                const std::size_t pos = std::max(doc_.content_end(last), doc_.node(n.children[n.children.size() - 2]).end);
                splices_.push_back({pos, pos, joined});
            }
            return {};
        }
        const SourceNode& first = doc_.node(n.children.at(0));
        CORVANE_TRY_ASSIGN(indent, indentation(doc_.lines().line_start(first.begin), first.begin));
        std::string lines;
        for (const auto& entry : entries) lines += indent + entry + std::string(eol_);
        return insert_after_node(n.children.back(), std::move(lines));
    }

    // Removes the lines from `from` (a line's start) to the end of the
    // entry's value.
    std::expected<void, EditBlock> remove_lines(std::size_t from, std::size_t key, std::size_t v) {
        const SourceNode& k = doc_.node(key);
        CORVANE_TRY(indentation(doc_.lines().line_start(k.begin), k.begin));
        std::size_t end;
        if (doc_.keeps_breaks(v)) {
            end = doc_.node(v).end;
            if (doc_.lines().line_start(end) != end && end != text_.size()) {
                return Blocked(EditBlock{"a block scalar keeps its final line breaks", line(v)});
            }
        } else {
            const std::size_t content = std::max(doc_.content_end(v), k.end);
            CORVANE_TRY(rest_is_comment(content, k.begin));
            end = doc_.lines().after_line(content);
        }
        // Lines removed from the end of a text without a final line break
        // leave the line before them as it was, with its break: taking that
        // away would change a block scalar ending there.
        splices_.push_back({from, end, ""});
        return {};
    }

    std::expected<void, EditBlock> remove_entry(std::size_t m, std::size_t key, std::size_t v, const std::string& what) {
        const SourceNode& n = doc_.node(m);
        if (!n.flow) return remove_lines(doc_.lines().line_start(doc_.node(key).begin), key, v);
        CORVANE_TRY(single_line_flow(m, what));
        // Entries of one flow mapping go together, with the commas between them: see finish().
        const auto& children = n.children;
        flow_removals_[m].push_back(
            static_cast<std::size_t>(std::find(children.begin(), children.end(), key) - children.begin()) / 2);
        return {};
    }

public:
    // The removals from flow mappings, by runs of neighbouring entries: a run
    // goes up to the entry after it, or, at the end, from the entry before it,
    // so that one comma stays between the entries kept.
    void finish() {
        for (auto& [m, removed] : flow_removals_) {
            const auto& children = doc_.node(m).children;
            const std::size_t count = children.size() / 2;
            const auto key_begin = [&](std::size_t i) { return doc_.node(children[2 * i]).begin; };
            const auto entry_end = [&](std::size_t i) {
                return std::max(doc_.content_end(children[2 * i + 1]), doc_.node(children[2 * i]).end);
            };
            std::ranges::sort(removed);
            for (std::size_t r = 0; r < removed.size();) {
                const std::size_t first = removed[r];
                std::size_t last = first;
                while (r + 1 < removed.size() && removed[r + 1] == last + 1) last = removed[++r];
                ++r;
                if (last + 1 < count) {
                    splices_.push_back({key_begin(first), key_begin(last + 1), ""});
                } else if (first > 0) {
                    splices_.push_back({entry_end(first - 1), entry_end(last), ""});
                } else {
                    splices_.push_back({key_begin(first), entry_end(last), ""});
                }
            }
        }
        flow_removals_.clear();
    }

private:
    const Document& doc_;
    std::string_view text_;
    std::string_view eol_;
    bool double_quotes_;
    std::vector<Splice> splices_;
    std::unordered_map<std::size_t, std::vector<std::size_t>> flow_removals_;  // mapping -> entry numbers
};

// The text with the splices made; empty when two of them overlap, which the
// planner never makes.
std::optional<std::string> apply(std::string_view text, std::vector<Splice> splices) {
    std::ranges::stable_sort(splices, [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t pos = 0;
    for (const auto& s : splices) {
        if (s.begin < pos || s.end < s.begin || s.end > text.size()) return std::nullopt;
        out.append(text.substr(pos, s.begin - pos));
        out += s.text;
        pos = std::max(pos, s.end);
    }
    out.append(text.substr(pos));
    return out;
}

// The line break the file uses: its first one, or a line feed.
std::string_view line_break_of(std::string_view text) {
    const std::size_t at = text.find_first_of("\r\n");
    if (at == std::string_view::npos || text[at] == '\n') return "\n";
    return text.substr(at, 1) == "\r" && text.substr(at, 2) == "\r\n" ? "\r\n" : "\r";
}

// A field's value given as text, as the record holds it.
void apply_change(ReaderConfig& reader, const TextChange& change) {
    std::visit(
        [&](auto m) {
            auto& member = reader.*m;
            using Member = std::remove_reference_t<decltype(member)>;
            using T = typename ValueType<Member>::type;
            if (!change.value) {
                if constexpr (!std::is_same_v<Member, T>) member.reset();
            } else if constexpr (std::is_same_v<T, std::string>) {
                member = *change.value;
            } else {
                member = static_cast<T>(*scalar::parse_unsigned(*change.value));
            }
        },
        kReaderFields[change.field].member);
}

bool field_equal(const ReaderConfig& a, const ReaderConfig& b, std::size_t field) {
    return std::visit([&](auto m) { return a.*m == b.*m; }, kReaderFields[field].member);
}

bool field_set(const ReaderConfig& reader, std::size_t field) {
    return std::visit(
        [&](auto m) {
            const auto& member = reader.*m;
            using Member = std::remove_cvref_t<decltype(member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                return true;
            } else {
                return member.has_value();
            }
        },
        kReaderFields[field].member);
}

// The field's value as the manifest writes it: a text, or decimal digits.
std::string field_text(const ReaderConfig& reader, std::size_t field) {
    return std::visit(
        [&](auto m) -> std::string {
            const auto& member = reader.*m;
            using Member = std::remove_cvref_t<decltype(member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                return member;
            } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                return member.value_or("");
            } else {
                return member ? std::to_string(*member) : std::string();
            }
        },
        kReaderFields[field].member);
}

// The new text decodes to the manifest meant: every section as before, but
// for the reader edited.
bool reads_as_meant(std::string_view after, const ManifestMap<ManifestConfig>& before, std::string_view reader_id,
                    const std::optional<ReaderConfig>& meant) {
    auto sections = parse_manifest_yaml<ManifestConfig>(after);
    if (!sections || sections->size() != before.size()) return false;
    for (const auto& [key, section] : before) {
        const ManifestConfig* now = sections->find(key);
        if (now == nullptr || !(now->server_config == section.server_config)) return false;
        if (key != kManifestKey) {
            if (!same_entries(section.readers_config, now->readers_config)) return false;
            continue;
        }
        ReaderMap expected;
        for (const auto& [id, reader] : section.readers_config) {
            if (id != reader_id) expected.insert_or_assign(id, reader);
        }
        if (meant) expected.insert_or_assign(std::string(reader_id), *meant);
        if (!same_entries(expected, now->readers_config)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> text_change_error(const TextChange& change) {
    const ReaderField& field = kReaderFields[change.field];
    if (!change.value) {
        if (!field.required) return std::nullopt;
        return "a required field cannot be unset";
    }
    if (field.kind.max == 0) return std::nullopt;
    const auto number = scalar::parse_unsigned(*change.value);
    if (!number) {
        std::string found;
        scalar::describe_plain(found, *change.value);
        return "invalid type: " + found + ", expected " + std::string(field.kind.name);
    }
    return scalar::width_error(*number, field.kind);
}

Result<SurgicalOutcome> edit_manifest_text(std::string_view text, std::string_view reader_id,
                                           const SurgicalEdit& edit) {
    for (const auto& change : edit.changes) {
        if (auto error = text_change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " + *error));
        }
    }
    auto sections = parse_manifest_yaml<ManifestConfig>(text);
    if (!sections) return std::unexpected(from_yaml_error(std::move(sections.error())));
    const ManifestConfig* section = sections->find(kManifestKey);
    if (section == nullptr) return std::unexpected(ConfigError::serialization(std::string(kNoManifestSection)));

    SurgicalOutcome outcome;
    outcome.before = std::string(text);
    const ReaderConfig* existing = section->readers_config.find(reader_id);
    if (edit.kind == EditKind::Add && existing != nullptr) {
        outcome.refusal = std::string(kReaderExists);
        return outcome;
    }
    if (edit.kind == EditKind::Remove && existing == nullptr) {
        outcome.refusal = std::string(kNoSuchReader);
        return outcome;
    }

    std::optional<ReaderConfig> meant;
    if (edit.kind != EditKind::Remove) {
        meant.emplace();
        if (existing != nullptr && !edit.replace) *meant = *existing;
        for (const auto& change : edit.changes) apply_change(*meant, change);
        if (auto refusal = check_model_name(*meant)) {
            outcome.refusal = std::string(*refusal);
            return outcome;
        }
        if (edit.validate) {
            if (auto valid = validate(*meant); !valid) {
                outcome.refusal = valid.error().text();
                return outcome;
            }
        }
    }

    const auto doc = Document::parse(text);
    if (!doc) {
        outcome.blocked = EditBlock{"libyaml does not read the document whole", 1};
        return outcome;
    }
    Planner planner(*doc, line_break_of(text));
    auto place = planner.locate(reader_id);
    if (!place) {
        outcome.blocked = std::move(place.error());
        return outcome;
    }

    // The value each field is written with: as given, or as the record holds it.
    const auto written = [&](std::size_t field) -> std::optional<std::string> {
        for (const auto& change : edit.changes) {
            if (change.field == field) return change.value;
        }
        if (!field_set(*meant, field)) return std::nullopt;
        return field_text(*meant, field);
    };

    std::expected<void, EditBlock> planned;
    std::vector<std::optional<std::string>> values(kReaderFieldCount);
    if (edit.kind == EditKind::Remove) {
        planned = planner.remove_reader(*place);
    } else if (existing != nullptr) {
        std::vector<std::pair<std::size_t, const std::optional<std::string>*>> changed;
        for (std::size_t field = 0; field < kReaderFieldCount; ++field) {
            if (field_equal(*existing, *meant, field)) continue;
            values[field] = written(field);
            changed.emplace_back(field, &values[field]);
        }
        // Nothing to change is no edit, wherever the reader stands.
        if (!changed.empty()) planned = planner.set_fields(*place, changed);
    } else {
        std::vector<std::pair<const ReaderField*, std::string_view>> fields;
        for (std::size_t field = 0; field < kReaderFieldCount; ++field) {
            values[field] = written(field);
            if (values[field]) fields.emplace_back(&kReaderFields[field], *values[field]);
        }
        planned = planner.add_reader(*place, reader_id, fields);
    }
    if (!planned) {
        outcome.blocked = std::move(planned.error());
        return outcome;
    }
    planner.finish();
    auto after = apply(text, planner.splices());
    outcome.after = after.value_or(std::string());
    if (!after || (outcome.after != outcome.before && !reads_as_meant(outcome.after, *sections, reader_id, meant))) {
        const std::size_t line = place->reader_key != kNone ? doc->lines().number_of(doc->node(place->reader_key).begin)
                                                             : doc->lines().number_of(doc->node(place->readers_key).begin);
        // `after` stays, to show the fault.
        outcome.blocked = EditBlock{"the edited text would not read back as meant", line, true};
    }
    return outcome;
}

Result<SurgicalOutcome> edit_manifest(const std::string& path, std::string_view reader_id, const SurgicalEdit& edit,
                                      const WaitStep& wait) {
    for (const auto& change : edit.changes) {
        if (auto error = text_change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " + *error));
        }
    }
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait));
    CORVANE_TRY_ASSIGN(outcome, edit_manifest_text(update.text(), reader_id, edit));
    if (edit.write && !outcome.refusal && !outcome.blocked && outcome.after != outcome.before) {
        CORVANE_TRY(update.replace(outcome.after));
    }
    return outcome;
}

}  // namespace corvane
