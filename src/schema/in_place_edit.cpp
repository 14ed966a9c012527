// The edit in place: the bytes of what changes, from the nodes of the text
// as its events give them, and a read-back of the new text.
#include "schema/manifest_edit.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "schema/decoder.hpp"
#include "schema/events.hpp"
#include "schema/line_index.hpp"
#include "schema/manifest.hpp"
#include "schema/scalar.hpp"
#include "schema/validate.hpp"

namespace corvane {

namespace {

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
    std::size_t target = kNoIndex;       // an alias: the node it names
    std::size_t subtree_end = 0;      // the index after the node's last descendant
    std::size_t event = 0;            // the event it starts at
    std::vector<std::size_t> children;  // a mapping: key, value, key, value...; a sequence: items
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class Document {
public:
    // The nodes of the first document of text that decoded in update form,
    // from its events collected with their end marks. Nothing when the
    // events stop short of the document's end.
    static std::optional<Document> read(std::string_view text, const EventList& events) {
        Document doc(text);
        if (!doc.take(events)) return std::nullopt;
        return doc;
    }

    std::string_view text() const { return text_; }
    const LineIndex& lines() const { return lines_; }
    // The manifest quotes its texts with double quotes more often than with single ones.
    bool quotes_double() const { return double_quoted_ > single_quoted_; }
    const SourceNode& node(std::size_t i) const { return nodes_[i]; }
    bool empty() const { return nodes_.empty(); }

    // The alias of the node `i`, as a node: the node it names.
    std::size_t resolved(std::size_t i) const {
        return nodes_[i].kind == SourceNode::Kind::Alias ? nodes_[i].target : i;
    }

    // The line of the first alias outside [first, last) that names a node in
    // it, and that node; kNoIndex when no alias does.
    std::pair<std::size_t, std::size_t> alias_into(std::size_t first, std::size_t last) const {
        for (const auto& [alias, target] : aliases_) {
            if (target >= first && target < last && (alias < first || alias >= last)) {
                return {lines_.number_of(nodes_[alias].begin), target};
            }
        }
        return {kNoIndex, kNoIndex};
    }

    // The line of the first alias that names node `i`, or kNoIndex.
    std::size_t alias_of(std::size_t i) const {
        for (const auto& [alias, target] : aliases_) {
            if (target == i) return lines_.number_of(nodes_[alias].begin);
        }
        return kNoIndex;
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

    // The node where the text of node `i` ends: itself, or the last node of
    // a block collection.
    std::size_t last_leaf(std::size_t i) const {
        while (true) {
            const SourceNode& n = nodes_[i];
            if ((n.kind != SourceNode::Kind::Mapping && n.kind != SourceNode::Kind::Sequence) || n.flow ||
                n.children.empty()) {
                return i;
            }
            i = n.children.back();
        }
    }

    // The node ends in a block scalar whose text takes its last line break
    // (clipped or kept, not stripped with `-`).
    bool ends_in_block_scalar(std::size_t i) const {
        const SourceNode& n = nodes_[last_leaf(i)];
        return n.kind == SourceNode::Kind::Scalar && n.block_scalar && chomping(n) != '-';
    }

    // A block scalar ends where the line that ends it starts (or at the
    // text's end). The lines between its last character and that line may
    // still be its text: every line kept with `+`, and under any indicator a
    // line of blanks deeper than the scalar's indentation. Where the lines of
    // a node that ends in a block scalar end, for lines inserted after it or
    // its lines removed: right after its last character when only empty lines
    // follow it, else at the line that ends it. Nothing for other nodes.
    std::optional<std::size_t> block_lines_end(std::size_t i) const {
        const std::size_t leaf = last_leaf(i);
        const SourceNode& n = nodes_[leaf];
        if (n.kind != SourceNode::Kind::Scalar || !n.block_scalar) return std::nullopt;
        if (chomping(n) == '+') return n.end;
        const std::size_t after_text = std::min(lines_.after_line(content_end(leaf)), n.end);
        for (std::size_t p = after_text; p < n.end; p = lines_.after_line(p)) {
            if (lines_.line_end(p) != p) return n.end;
        }
        return after_text;
    }

    // The block scalar that the line starting at `pos` ends, if one does.
    std::optional<std::size_t> block_ended_at(std::size_t pos) const {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const SourceNode& n = nodes_[i];
            if (n.kind == SourceNode::Kind::Scalar && n.block_scalar && n.end == pos && n.begin < pos) return i;
        }
        return std::nullopt;
    }

    bool keeps_breaks(std::size_t i) const { return chomping(nodes_[i]) == '+'; }

    // The indentation of a block scalar's text, as libyaml finds it when no
    // indicator gives it: the deepest of the blank lines before its first
    // line of text and that line's. Nothing when an indicator gives it or the
    // scalar has no text.
    std::optional<std::size_t> block_indentation(std::size_t i) const {
        const SourceNode& n = nodes_[i];
        for (char c : indicators(n)) {
            if (c >= '1' && c <= '9') return std::nullopt;
        }
        std::size_t deepest = 0;
        for (std::size_t p = lines_.after_line(n.begin); p < n.end; p = lines_.after_line(p)) {
            const std::size_t end = lines_.line_end(p);
            std::size_t q = p;
            while (q < end && text_[q] == ' ') ++q;
            if (q < end) return text_[q] == '\t' ? std::nullopt : std::optional(std::max(deepest, q - p));
            deepest = std::max(deepest, q - p);
        }
        return std::nullopt;
    }

private:
    // A block scalar's indicators: the (at most two) characters of chomping
    // and indentation right after its `|` or `>`. What follows them is
    // blanks and a comment, which may hold the same characters.
    std::string_view indicators(const SourceNode& n) const {
        const std::size_t end = lines_.line_end(n.begin);
        const std::size_t first = indicator(n) + 1;
        std::size_t p = first;
        while (p < end && p < first + 2 && (text_[p] == '-' || text_[p] == '+' || (text_[p] >= '1' && text_[p] <= '9'))) {
            ++p;
        }
        return text_.substr(first, p - first);
    }

    // A block scalar's chomping indicator, '-', '+' or 0 (clip).
    char chomping(const SourceNode& n) const {
        for (char c : indicators(n)) {
            if (c == '-' || c == '+') return c;
        }
        return 0;
    }

    // Where a block scalar's `|` or `>` stands: after its anchor and tag,
    // which may hold either.
    std::size_t indicator(const SourceNode& n) const {
        std::size_t p = n.begin;
        const std::size_t end = lines_.line_end(n.begin);
        while (p < end && text_[p] != '|' && text_[p] != '>') {
            if (text_[p] == '!' || text_[p] == '&') {
                while (p < end && !is_blank(text_[p])) ++p;
            } else {
                ++p;
            }
        }
        return p;
    }

    explicit Document(std::string_view text)
        : text_(text), bom_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0), lines_(text) {}

    bool take(const EventList& list) {
        if (list.terminal_error || list.end_marks.size() != list.events.size()) return false;
        std::vector<std::size_t> node_of(list.events.size(), kNoIndex);  // an event -> its node
        std::vector<std::size_t> open;
        std::size_t next_anchor = 0;
        for (std::size_t i = 0; i < list.events.size(); ++i) {
            const Event& e = list.events[i];
            const auto add = [&](SourceNode::Kind kind) {
                SourceNode n;
                n.kind = kind;
                n.begin = lines_.byte_of(e.mark());
                n.end = lines_.byte_of(list.end_marks[i]);
                n.event = i;
                if (next_anchor < list.anchors.size() && list.anchors[next_anchor].first == i) {
                    n.anchor = list.anchors[next_anchor++].second;
                }
                if (!open.empty()) nodes_[open.back()].children.push_back(nodes_.size());
                node_of[i] = nodes_.size();
                nodes_.push_back(std::move(n));
                return nodes_.size() - 1;
            };
            switch (e.kind()) {
                case EventKind::Scalar: {
                    const std::size_t at = add(SourceNode::Kind::Scalar);
                    auto& n = nodes_[at];
                    n.value = list.text(e);
                    n.plain = e.style() == ScalarStyle::Plain;
                    if (e.style() == ScalarStyle::SingleQuoted) ++single_quoted_;
                    if (e.style() == ScalarStyle::DoubleQuoted) ++double_quoted_;
                    n.block_scalar = e.style() == ScalarStyle::Literal || e.style() == ScalarStyle::Folded;
                    n.subtree_end = at + 1;
                    break;
                }
                case EventKind::MappingStart:
                case EventKind::SequenceStart: {
                    const std::size_t at = add(e.kind() == EventKind::MappingStart ? SourceNode::Kind::Mapping
                                                                                   : SourceNode::Kind::Sequence);
                    nodes_[at].flow = e.flow();
                    open.push_back(at);
                    break;
                }
                case EventKind::MappingEnd:
                case EventKind::SequenceEnd: {
                    if (open.empty()) return false;
                    auto& n = nodes_[open.back()];
                    n.end = lines_.byte_of(list.end_marks[i]);
                    n.subtree_end = nodes_.size();
                    open.pop_back();
                    break;
                }
                case EventKind::Alias: {
                    const std::size_t target = node_of[e.alias_target()];
                    if (target == kNoIndex) return false;
                    const std::size_t at = add(SourceNode::Kind::Alias);
                    nodes_[at].target = target;
                    nodes_[at].subtree_end = at + 1;
                    aliases_.emplace_back(at, target);
                    break;
                }
            }
        }
        return open.empty();
    }

    std::string_view text_;
    std::size_t bom_;
    LineIndex lines_;
    std::vector<SourceNode> nodes_;
    std::vector<std::pair<std::size_t, std::size_t>> aliases_;  // (alias, the node it names)
    std::size_t single_quoted_ = 0;
    std::size_t double_quoted_ = 0;
};

// ---- how a new value is written -------------------------------------------

// The scalar of a field's new value: an integer as given (any form the
// manifest reads), a text by text_scalar.
std::string value_scalar(const ReaderField& field, std::string_view value, bool flow, bool double_quotes) {
    if (field.width.max != 0) return std::string(value);
    return scalar::text_scalar(value, {.flow = flow}, double_quotes);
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

    // The readers map: its node (kNoIndex when `readers_config:` holds nothing
    // but stands), the key's node, and the reader's entry if it has one.
    struct Place {
        std::size_t section = kNoIndex;
        std::size_t readers_key = kNoIndex;
        std::size_t readers_value = kNoIndex;  // the value of readers_config, whatever it is
        std::size_t readers = kNoIndex;
        std::size_t reader_key = kNoIndex;
        std::size_t reader = kNoIndex;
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
        place.readers_value = readers[0].second;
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
            if (const auto [alias_line, _] = doc_.alias_into(v, doc_.node(v).subtree_end); alias_line != kNoIndex) {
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
        if (place.readers == kNoIndex) {
            // `readers_config:` with nothing after it.
            const SourceNode& section = doc_.node(place.section);
            const SourceNode& key = doc_.node(place.readers_key);
            const SourceNode& value = doc_.node(place.readers_value);
            if (value.begin != value.end) {
                // A tag, an anchor or a null written out: a reader would not replace it.
                return Blocked(EditBlock{"readers_config holds a value that is not a mapping", line(place.readers_value)});
            }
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
        if (const auto [alias_line, target] = doc_.alias_into(key, doc_.node(value).subtree_end); alias_line != kNoIndex) {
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
    // New texts are quoted as the manifest mostly quotes its own; a reader
    // id is the key of its entry.
    std::string text_out(std::string_view s, bool flow) const {
        return scalar::text_scalar(s, {.flow = flow, .key = true}, double_quotes_);
    }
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
            if (const auto [alias_line, _] = doc_.alias_into(node, node + 1); alias_line != kNoIndex) {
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
        const std::size_t end = doc_.content_end(v);
        // A quoted value may have a comment right after it; after a plain
        // one, the `#` would be read as its text.
        if (end < text_.size() && text_[end] == '#') scalar += ' ';
        const auto& lines = doc_.lines();
        const SourceNode& k = doc_.node(key);
        std::size_t begin = n.begin;
        if (lines.line_of(begin) != lines.line_of(k.end) &&
            begin - lines.line_start(begin) <= k.begin - lines.line_start(k.begin)) {
            // A block scalar may begin on a line below its key, no deeper
            // than the key; a text in its place would be read as a key. The
            // new value goes after the colon, where nothing but blanks and
            // empty lines stand before the old one.
            std::size_t colon = k.end;
            while (colon < begin && is_blank(text_[colon])) ++colon;
            if (colon >= begin || text_[colon] != ':') return Blocked(EditBlock{"no colon after the key", line(key)});
            for (std::size_t p = colon + 1; p < begin; ++p) {
                if (!is_blank(text_[p]) && text_[p] != '\n' && text_[p] != '\r') {
                    return Blocked(EditBlock{"a comment stands between the key and its value", line(key)});
                }
            }
            begin = colon + 1;
            scalar.insert(0, " ");
        }
        splices_.push_back({begin, end, std::move(scalar)});
        if (n.kind == SourceNode::Kind::Scalar && n.block_scalar) {
            // The lines of blanks after its last character that were its text
            // would be read otherwise after the new value: they become empty.
            for (std::size_t p = lines.after_line(doc_.content_end(v)); p < n.end; p = lines.after_line(p)) {
                if (lines.line_end(p) != p) splices_.push_back({p, lines.line_end(p), ""});
            }
        }
        return {};
    }

    // Lines of blanks with a tab in them read only as the last lines of a
    // plain scalar above them, which takes them in as it looks for more of its
    // text; anywhere else a tab cannot start a token. Such lines from `pos`
    // (a line's start) on, with the empty lines among them, stay with the node
    // before them: where they end, or `pos` when none follows.
    std::size_t past_tabbed_blank_lines(std::size_t pos) const {
        const auto& lines = doc_.lines();
        std::size_t end = pos;
        for (std::size_t p = pos; p < text_.size(); p = lines.after_line(p)) {
            const std::string_view line = text_.substr(p, lines.line_end(p) - p);
            if (line.find_first_not_of(" \t") != std::string_view::npos) break;
            if (line.find('\t') != std::string_view::npos) end = lines.after_line(p);
        }
        return end;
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

    // Inserts whole lines after the node `v`, the last value of a block
    // mapping. A block scalar that ends `v` ends at the first line inserted,
    // which is less indented than its text: the lines inserted stand no
    // deeper than the key of `v`, and its text deeper than that key.
    std::expected<void, EditBlock> insert_after_node(std::size_t v, std::string lines) {
        std::size_t pos;
        if (const auto lines_end = doc_.block_lines_end(v)) {
            pos = *lines_end;
            if (doc_.lines().line_start(pos) != pos && pos != text_.size()) {
                return Blocked(EditBlock{"a block scalar does not end at a line's start", line(v)});
            }
        } else {
            const std::size_t end = doc_.content_end(v);
            CORVANE_TRY(rest_is_comment(end, doc_.node(v).begin));
            pos = past_tabbed_blank_lines(doc_.lines().after_line(end));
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
        if (const auto lines_end = doc_.block_lines_end(v)) {
            end = *lines_end;
            if (doc_.lines().line_start(end) != end && end != text_.size()) {
                return Blocked(EditBlock{"a block scalar does not end at a line's start", line(v)});
            }
        } else {
            const std::size_t content = std::max(doc_.content_end(v), k.end);
            CORVANE_TRY(rest_is_comment(content, k.begin));
            end = past_tabbed_blank_lines(doc_.lines().after_line(content));
        }
        CORVANE_TRY_ASSIGN(kept_end, keep_block_before(from, end));
        // Lines removed from the end of a text without a final line break
        // leave the line before them as it was, with its break: taking that
        // away would change a block scalar ending there.
        splices_.push_back({from, kept_end, ""});
        return {};
    }

    // A block scalar that the line at `from` ends is ended, once the lines
    // [from, end) are gone, by the line at `end`: the end of the lines to
    // remove such that the scalar reads as before. The blank lines that
    // would follow it go too where they would become its text (every one
    // under `+`, one with blanks in it under any indicator); the line after
    // them must stand less deep than its text.
    std::expected<std::size_t, EditBlock> keep_block_before(std::size_t from, std::size_t end) const {
        const auto block = doc_.block_ended_at(from);
        if (!block) return end;
        const auto& lines = doc_.lines();
        std::size_t next = end;
        bool blanks = false;
        while (next < text_.size()) {
            const std::size_t line_end = lines.line_end(next);
            std::size_t p = next;
            while (p < line_end && is_blank(text_[p])) ++p;
            if (p < line_end) break;
            blanks = blanks || line_end != next;
            next = lines.after_line(next);
        }
        if (next != end && (blanks || doc_.keeps_breaks(*block))) end = next;
        if (next == text_.size()) return end;
        const auto spaces = [&](std::size_t start) {
            std::size_t p = start;
            while (p < text_.size() && text_[p] == ' ') ++p;
            return p - start;
        };
        const std::size_t column = spaces(next);
        // Without the scalar's indentation, no deeper than the line that ends it now.
        const auto indentation = doc_.block_indentation(*block);
        const bool ends_it = text_[next + column] != '\t' && (indentation ? column < *indentation : column <= spaces(from));
        if (!ends_it) {
            return Blocked(EditBlock{"the block scalar at line " + std::to_string(line(*block)) +
                                         " would take in the lines after it",
                                     lines.number_of(next)});
        }
        return end;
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
    // Appends entries ("key: value", as written) to mapping `m`.
    std::expected<void, EditBlock> append(std::size_t m, const std::vector<std::string>& entries) {
        return append_entries(m, entries, "the mapping");
    }

    // Takes out the entry (key, value) of mapping `m`.
    std::expected<void, EditBlock> remove(std::size_t m, std::size_t key, std::size_t v) {
        return remove_entry(m, key, v, "the mapping");
    }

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
// planner never makes. Lines inserted where lines are removed (after a last
// entry removed with the blank lines after it) stand where those lines were.
std::optional<std::string> apply(std::string_view text, std::vector<Splice> splices) {
    std::ranges::stable_sort(splices, [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t pos = 0;
    std::size_t removed_from = 0;  // the start of the last splice, while it removes [removed_from, pos)
    bool removing = false;
    for (const auto& s : splices) {
        if (s.begin < pos && s.begin == s.end && removing && s.begin >= removed_from) {
            out += s.text;
            continue;
        }
        if (s.begin < pos || s.end < s.begin || s.end > text.size()) return std::nullopt;
        out.append(text.substr(pos, s.begin - pos));
        out += s.text;
        removing = s.text.empty() && s.end > s.begin;
        removed_from = s.begin;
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

// ---- the read-back check --------------------------------------------------

// Two events read alike: their kind; a scalar's tag, text and style (the
// same style with `exact_style`, else only plain or not); with `flow`, whether
// a collection is written in brackets. What an alias names is the caller's
// to compare, by where each node stands in its own list.
bool same_event(const EventList& la, const Event& x, const EventList& lb, const Event& y, bool exact_style, bool flow) {
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
        case EventKind::Scalar:
            return x.tag() == y.tag() && la.text(x) == lb.text(y) &&
                   (exact_style ? x.style() == y.style()
                                : (x.style() == ScalarStyle::Plain) == (y.style() == ScalarStyle::Plain));
        case EventKind::MappingStart:
        case EventKind::SequenceStart:
            return !flow || x.flow() == y.flow();
        default:
            return true;
    }
}

// The content of the edited text against the text as read: every node as
// libyaml reads it (a scalar's text, its tag and whether it is plain, each
// collection's shape, the node each alias names), but for what the edit may
// change: the reader's entry in the readers of the corvane section, and in
// that reader the entries of the fields changed, whose values the records
// compare. Unknown keys, other sections and the server settings' every node
// stay.
class SameContent {
public:
    SameContent(const EventList& before, const EventList& after, std::string_view reader_id,
                const std::vector<std::string_view>& changed)
        : a_(before), b_(after), reader_id_(reader_id), changed_(changed), match_(before.events.size(), kNoIndex) {}

    bool run() {
        if (a_.more_documents != b_.more_documents || a_.terminal_error.has_value() != b_.terminal_error.has_value()) {
            return false;
        }
        if (a_.events.empty() || b_.events.empty()) return a_.events.empty() && b_.events.empty();
        const bool same = !mapping(a_, 0) || !mapping(b_, 0)
                              ? same_node(0, 0)
                              : same_entries(0, 0, [](const EventList&, std::size_t) { return false; },
                                             [&](std::string_view key, std::size_t a, std::size_t b) {
                                                 return key == kManifestKey ? same_section(a, b) : same_node(a, b);
                                             });
        // Each pair of aliases names a pair of nodes matched (wherever they stand).
        return same && std::ranges::all_of(aliases_, [&](const auto& pair) { return match_[pair.first] == pair.second; });
    }

private:
    static bool mapping(const EventList& list, std::size_t pos) {
        return list.events[pos].kind() == EventKind::MappingStart;
    }

    // A key's text: a scalar's, or that of the scalar an alias names.
    static std::optional<std::string_view> key_text(const EventList& list, std::size_t pos) {
        const Event* e = &list.events[pos];
        if (e->kind() == EventKind::Alias) e = &list.events[e->alias_target()];
        if (e->kind() != EventKind::Scalar) return std::nullopt;
        return list.text(*e);
    }

    // The entries (key, value) of the mapping starting at `pos`.
    static std::vector<std::pair<std::size_t, std::size_t>> entries(const EventList& list, std::size_t pos) {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        const std::size_t end = list.events[pos].end_index();
        for (std::size_t p = pos + 1; p < end;) {
            const std::size_t value = list.after(p);
            if (value >= end) break;
            out.emplace_back(p, value);
            p = list.after(value);
        }
        return out;
    }

    // The entries of the two mappings pair up in order, but for those
    // `skipped` on either side; each pair's keys are the same node, and
    // `same_value(key, a, b)` compares their values.
    template <class Skipped, class SameValue>
    bool same_entries(std::size_t a, std::size_t b, Skipped&& skipped, SameValue&& same_value) {
        auto in_a = entries(a_, a);
        auto in_b = entries(b_, b);
        std::erase_if(in_a, [&](const auto& entry) { return skipped(a_, entry.first); });
        std::erase_if(in_b, [&](const auto& entry) { return skipped(b_, entry.first); });
        if (in_a.size() != in_b.size()) return false;
        for (std::size_t i = 0; i < in_a.size(); ++i) {
            if (!same_node(in_a[i].first, in_b[i].first)) return false;
            const auto key = key_text(a_, in_a[i].first);
            if (!same_value(key.value_or(std::string_view()), in_a[i].second, in_b[i].second)) return false;
        }
        return true;
    }

    bool same_section(std::size_t a, std::size_t b) {
        if (!mapping(a_, a) || !mapping(b_, b)) return same_node(a, b);
        return same_entries(a, b, [](const EventList&, std::size_t) { return false; },
                            [&](std::string_view key, std::size_t va, std::size_t vb) {
                                return key == "readers_config" ? same_readers(va, vb) : same_node(va, vb);
                            });
    }

    bool is_reader(const EventList& list, std::size_t key) const { return key_text(list, key) == reader_id_; }

    // The value of the reader's entry, if the readers map has one.
    std::optional<std::size_t> reader_in(const EventList& list, std::size_t readers) const {
        for (const auto& [key, value] : entries(list, readers)) {
            if (is_reader(list, key)) return value;
        }
        return std::nullopt;
    }

    bool same_readers(std::size_t a, std::size_t b) {
        const auto other = [&](const EventList& list, std::size_t key) { return is_reader(list, key); };
        const auto only_reader = [&](const EventList& list, std::size_t readers) {
            return std::ranges::all_of(entries(list, readers), [&](const auto& entry) { return other(list, entry.first); });
        };
        if (!mapping(a_, a) && !mapping(b_, b)) return same_node(a, b);
        if (!mapping(b_, b)) {
            // The one reader removed leaves `readers_config:` with nothing.
            return only_reader(a_, a);
        }
        if (!mapping(a_, a)) {
            // `readers_config:` with nothing, which an added reader fills.
            if (!only_reader(b_, b)) return false;
        } else if (!same_entries(a, b, other, [&](std::string_view, std::size_t va, std::size_t vb) {
                       return same_node(va, vb);
                   })) {
            return false;
        }
        const auto was = mapping(a_, a) ? reader_in(a_, a) : std::nullopt;
        const auto now = reader_in(b_, b);
        if (!now) return true;  // removed, or never there
        return was ? same_reader(*was, *now) : fields_only(*now);
    }

    bool is_changed(const EventList& list, std::size_t key) const {
        const auto text = key_text(list, key);
        return text && std::ranges::find(changed_, *text) != changed_.end();
    }

    // The reader edited: the entries of the fields changed may change, no other.
    bool same_reader(std::size_t a, std::size_t b) {
        if (!mapping(a_, a) || !mapping(b_, b)) return same_node(a, b);
        return same_entries(
            a, b, [&](const EventList& list, std::size_t key) { return is_changed(list, key); },
            [&](std::string_view, std::size_t va, std::size_t vb) { return same_node(va, vb); });
    }

    // A reader the edit added holds nothing but the fields given.
    bool fields_only(std::size_t b) const {
        if (!mapping(b_, b)) return false;
        return std::ranges::all_of(entries(b_, b), [&](const auto& entry) { return is_changed(b_, entry.first); });
    }

    // The node at `a` reads as the one at `b`, event by event.
    bool same_node(std::size_t a, std::size_t b) {
        const std::size_t a_end = a_.after(a);
        if (b_.after(b) - b != a_end - a) return false;
        for (std::size_t i = a, j = b; i < a_end; ++i, ++j) {
            const Event& x = a_.events[i];
            const Event& y = b_.events[j];
            if (!same_event(a_, x, b_, y, false, false)) return false;
            if (x.kind() == EventKind::Alias) aliases_.emplace_back(x.alias_target(), y.alias_target());
            match_[i] = j;
        }
        return true;
    }

    const EventList& a_;
    const EventList& b_;
    std::string_view reader_id_;
    const std::vector<std::string_view>& changed_;  // the names of the fields changed
    std::vector<std::size_t> match_;  // an event of the text as read -> the one of the edited text it matched
    std::vector<std::pair<std::size_t, std::size_t>> aliases_;  // the nodes that two aliases matched name
};

// The new text decodes to the manifest meant: every section as before, but
// for the reader edited, and every other node reads as before (`changed`: the
// names of the fields whose entries may change).
bool reads_as_meant(std::string_view after, const EventList& before_events,
                    const ManifestMap<ManifestConfig>& before, std::string_view reader_id,
                    const std::optional<ReaderConfig>& meant, const std::vector<std::string_view>& changed) {
    auto events = collect_events(after);
    if (!events) return false;
    auto sections = decode_manifest<ManifestConfig>(*events);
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
    return SameContent(before_events, *events, reader_id, changed).run();
}

// ---- fixes of keys -------------------------------------------------------

// A key found by its path: its node, its value's, its mapping's, and for a
// key written more than once the value of the occurrence before the last.
struct FoundKey {
    std::size_t key;
    std::size_t value;
    std::size_t mapping;
    std::size_t earlier = kNoIndex;
};

// The key at `path` (the keys from the top of the document down to it), in
// mappings no alias reads from elsewhere, the key itself a plain or quoted
// scalar without anchor or tag. With `last_of_several`, the key must stand
// more than once, and the last occurrence is found; else exactly once.
std::expected<FoundKey, std::string> find_key(const Document& doc, std::string_view text,
                                              const std::vector<std::string>& path, bool last_of_several) {
    if (path.empty()) return std::unexpected(std::string("no key named"));
    std::size_t m = 0;
    for (std::size_t depth = 0;; ++depth) {
        const SourceNode& node = doc.node(m);
        if (node.kind != SourceNode::Kind::Mapping) return std::unexpected(std::string("the key is not in a mapping"));
        // An alias of this mapping, or of one it stands in, would read the
        // change too.
        if (const std::size_t alias_line = doc.alias_of(m); alias_line != kNoIndex) {
            return std::unexpected("an alias at line " + std::to_string(alias_line) + " reads this mapping too");
        }
        const auto found = doc.find(m, path[depth]);
        const bool last = depth + 1 == path.size();
        if (found.empty()) return std::unexpected("no key " + path[depth]);
        if (found.size() > 1 && !(last && last_of_several)) {
            return std::unexpected("the key " + path[depth] + " is written twice");
        }
        if (last && last_of_several && found.size() < 2) return std::unexpected("the key " + path[depth] + " is written once");
        const auto [key, value] = found.back();
        if (!last) {
            if (doc.node(value).kind == SourceNode::Kind::Alias) {
                return std::unexpected("the key " + path[depth] + " holds an alias");
            }
            m = value;
            continue;
        }
        const SourceNode& k = doc.node(key);
        const std::string_view written = text.substr(k.begin, k.end - k.begin);
        if (k.kind != SourceNode::Kind::Scalar || k.block_scalar || !k.anchor.empty() || written.starts_with('!') ||
            written.starts_with('&')) {
            return std::unexpected(std::string("the key has an anchor, a tag or an alias"));
        }
        return FoundKey{key, value, m, found.size() > 1 ? found[found.size() - 2].second : kNoIndex};
    }
}

// The nodes starting at events `x` and `y` of one list read alike, event by event.
bool same_events(const EventList& list, std::size_t x, std::size_t y) {
    const std::size_t x_end = list.after(x);
    if (list.after(y) - y != x_end - x) return false;
    for (std::size_t i = x, j = y; i < x_end; ++i, ++j) {
        const Event& a = list.events[i];
        const Event& b = list.events[j];
        if (!same_event(list, a, list, b, true, false)) return false;
        if (a.kind() == EventKind::Alias && a.alias_target() != b.alias_target()) return false;
    }
    return true;
}

// Whether the text decodes in a form, and if not, where the failure stands.
template <class Section>
std::optional<std::optional<Mark>> decode_failure(const EventList& events) {
    auto decoded = decode_manifest<Section>(events);
    if (decoded) return std::nullopt;
    return decoded.error().position();
}

}  // namespace

Result<EditOutcome> edit_text_in_place(std::string_view text, std::string_view reader_id, const ManifestEdit& edit) {
    for (const auto& change : edit.changes) {
        if (auto error = change_error(change)) {
            return std::unexpected(ConfigError::invalid_value(std::string(kReaderFields[change.field].name) + ": " + *error));
        }
    }
    // The events give the document's nodes and are kept for the read-back check.
    auto events = collect_events(text, EndMarks::Keep);
    if (!events) return std::unexpected(from_yaml_error(std::move(events.error())));
    auto sections = decode_manifest<ManifestConfig>(*events);
    if (!sections) return std::unexpected(from_yaml_error(std::move(sections.error())));
    const ManifestConfig* section = sections->find(kManifestKey);
    if (section == nullptr) return std::unexpected(ConfigError::serialization(std::string(kNoManifestSection)));

    EditOutcome outcome;
    outcome.before = std::string(text);
    auto reading = meant_reader(section->readers_config, reader_id, edit);
    if (!reading) {
        outcome.refusal = std::move(reading.error().reason);
        outcome.refused_rules = std::move(reading.error().rules);
        return outcome;
    }
    const ReaderConfig* existing = reading->existing;
    const std::optional<ReaderConfig>& meant = reading->meant;

    const auto doc = Document::read(text, *events);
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
    std::vector<std::string_view> changed_names;  // the fields whose entries the edit writes
    if (edit.kind == EditKind::Remove) {
        planned = planner.remove_reader(*place);
    } else if (existing != nullptr) {
        std::vector<std::pair<std::size_t, const std::optional<std::string>*>> changed;
        for (std::size_t field = 0; field < kReaderFieldCount; ++field) {
            if (field_equal(*existing, *meant, field)) continue;
            values[field] = written(field);
            changed.emplace_back(field, &values[field]);
            changed_names.push_back(kReaderFields[field].name);
        }
        // Nothing to change is no edit, wherever the reader stands.
        if (!changed.empty()) planned = planner.set_fields(*place, changed);
    } else {
        std::vector<std::pair<const ReaderField*, std::string_view>> fields;
        for (std::size_t field = 0; field < kReaderFieldCount; ++field) {
            values[field] = written(field);
            if (values[field]) fields.emplace_back(&kReaderFields[field], *values[field]);
            changed_names.push_back(kReaderFields[field].name);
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
    if (!after || (outcome.after != outcome.before &&
                   !reads_as_meant(outcome.after, *events, *sections, reader_id, meant, changed_names))) {
        const std::size_t line = place->reader_key != kNoIndex ? doc->lines().number_of(doc->node(place->reader_key).begin)
                                                             : doc->lines().number_of(doc->node(place->readers_key).begin);
        // `after` stays, to show the fault.
        outcome.blocked = EditBlock{"the edited text would not read back as meant", line, true};
    }
    return outcome;
}

Result<EditOutcome> edit_in_place(const ManifestUpdate& update, std::string_view reader_id, const ManifestEdit& edit) {
    CORVANE_TRY_ASSIGN(outcome, edit_text_in_place(update.text(), reader_id, edit));
    if (edit.write && !outcome.refusal && !outcome.blocked && outcome.after != outcome.before) {
        CORVANE_TRY(update.replace(outcome.after));
    }
    return outcome;
}

namespace {

// One fix as planned: the key found, the events of the text as read that it
// replaces ([first, last): a rename replaces its key alone), the bytes from
// its key to the end of its value, and for a merge written out the entries
// (key, value) of the mappings merged that take its place.
struct PlannedFix {
    FoundKey found;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::pair<std::size_t, std::size_t>> copies;
    // The events of the mappings merged, which no other fix may change.
    std::vector<std::pair<std::size_t, std::size_t>> sources;
};

class KeyFixer {
public:
    KeyFixer(std::string_view text, const EventList& events, const Document& doc, const std::vector<KeyEdit>& edits)
        : text_(text), events_(events), doc_(doc), edits_(edits), planned_(edits.size()) {}

    // Plans each fix, or says why it cannot be made.
    void plan(std::vector<std::optional<std::string>>& refused) {
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            auto p = plan_one(edits_[i]);
            if (p) {
                if (auto clash = clashes(i, *p)) p = std::unexpected(std::move(*clash));
            }
            if (!p) {
                refused[i] = std::move(p.error());
                continue;
            }
            planned_[i] = std::move(*p);
        }
    }

    bool any() const {
        return std::ranges::any_of(planned_, [](const auto& p) { return p.has_value(); });
    }
    void drop(std::size_t i) { planned_[i].reset(); }

    // Why the text with the fixes cannot be made: the fix that cannot (or
    // kNoIndex where the fixes together cannot), and the reason.
    struct Failure {
        std::size_t fix;
        std::string reason;
    };

    // The text with the fixes planned made, or why it cannot be.
    std::expected<std::string, Failure> apply_all(std::string_view eol) const {
        Planner planner(doc_, eol);
        std::vector<Splice> splices;
        // The keys added, by mapping, in the order of the fixes: each
        // mapping's new entries go in together.
        std::vector<std::pair<std::size_t, std::vector<std::string>>> added;
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            if (!planned_[i]) continue;
            const PlannedFix& p = *planned_[i];
            const SourceNode& k = doc_.node(p.found.key);
            switch (edits_[i].kind) {
                case KeyEdit::Kind::Add: {
                    auto it = std::ranges::find(added, p.found.mapping, &decltype(added)::value_type::first);
                    if (it == added.end()) it = added.insert(added.end(), {p.found.mapping, {}});
                    it->second.push_back(added_entry(edits_[i], doc_.node(p.found.mapping).flow));
                    break;
                }
                case KeyEdit::Kind::Rename:
                    splices.push_back({k.begin, k.end,
                                       scalar::text_scalar(edits_[i].name,
                                                           {.flow = doc_.node(p.found.mapping).flow, .key = true})});
                    break;
                case KeyEdit::Kind::Remove:
                case KeyEdit::Kind::RemoveDuplicate:
                    if (auto removed = planner.remove(p.found.mapping, p.found.key, p.found.value); !removed) {
                        return std::unexpected(Failure{i, std::move(removed.error().reason)});
                    }
                    break;
                case KeyEdit::Kind::ExpandMerge: {
                    if (p.copies.empty()) {
                        if (auto removed = planner.remove(p.found.mapping, p.found.key, p.found.value); !removed) {
                            return std::unexpected(Failure{i, std::move(removed.error().reason)});
                        }
                        break;
                    }
                    const SourceNode& m = doc_.node(p.found.mapping);
                    const std::size_t line_start = doc_.lines().line_start(k.begin);
                    const std::string_view indent = text_.substr(line_start, k.begin - line_start);
                    const std::string between = m.flow ? std::string(", ") : std::string(eol) + std::string(indent);
                    std::string written;
                    for (const auto& [ck, cv] : p.copies) {
                        if (!written.empty()) written += between;
                        written += entry_text(ck, cv);
                    }
                    splices.push_back({k.begin, p.end, std::move(written)});
                    break;
                }
            }
        }
        for (const auto& [m, entries] : added) {
            if (auto appended = planner.append(m, entries); !appended) {
                return std::unexpected(Failure{first_add_to(m), std::move(appended.error().reason)});
            }
            // A flow mapping's entries have their comment at the end of its
            // line, where nothing follows the mapping there.
            const SourceNode& n = doc_.node(m);
            const std::string comment = added_comment(m);
            const std::size_t line_end = doc_.lines().line_end(n.end == 0 ? 0 : n.end - 1);
            if (n.flow && !comment.empty() && n.end <= line_end &&
                text_.substr(n.end, line_end - n.end).find_first_not_of(" \t") == std::string_view::npos) {
                splices.push_back({line_end, line_end, "  # " + comment});
            }
        }
        planner.finish();
        splices.insert(splices.end(), planner.splices().begin(), planner.splices().end());
        std::ranges::sort(splices, {}, &Splice::begin);
        auto after = apply(text_, splices);
        if (!after) return std::unexpected(Failure{kNoIndex, "the fixes overlap"});
        splices_ = std::move(splices);
        return std::move(*after);
    }

    // The new text's events are those of the text as read with the fixes
    // planned made: every event's kind, style, tag and text, every
    // collection's brackets, every anchor, every alias's node, and the
    // documents after it. A renamed key may be written plain or quoted.
    bool reads_as_planned(const EventList& b) const {
        struct Expected {
            std::size_t source;                     // the event of the text as read
            std::optional<std::string_view> text;   // a renamed key's new text, a new scalar's
            bool copy = false;                      // written again where a merge key stood
        };
        std::vector<const PlannedFix*> at(events_.events.size(), nullptr);
        std::vector<std::size_t> edit_of(events_.events.size(), kNoIndex);
        std::unordered_map<std::size_t, std::vector<std::size_t>> added;  // a mapping's end event -> the keys added
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            if (!planned_[i]) continue;
            if (edits_[i].kind == KeyEdit::Kind::Add) {
                added[planned_[i]->first].push_back(i);
                continue;
            }
            at[planned_[i]->first] = &*planned_[i];
            edit_of[planned_[i]->first] = i;
        }
        std::vector<Expected> expected;
        std::vector<std::size_t> new_index(events_.events.size(), kNoIndex);
        for (std::size_t e = 0; e < events_.events.size();) {
            if (const auto it = added.find(e); it != added.end()) {
                for (const std::size_t i : it->second) {
                    expected.push_back({kNoIndex, edits_[i].path.back()});
                    expected.push_back({kNoIndex, edits_[i].value});
                }
            }
            const PlannedFix* p = at[e];
            if (p == nullptr) {
                new_index[e] = expected.size();
                expected.push_back({e, std::nullopt});
                ++e;
                continue;
            }
            const KeyEdit& edit = edits_[edit_of[e]];
            if (edit.kind == KeyEdit::Kind::Rename) {
                new_index[e] = expected.size();
                expected.push_back({e, edit.name});
            } else if (edit.kind == KeyEdit::Kind::ExpandMerge) {
                for (const auto& [ck, cv] : p->copies) {
                    for (std::size_t c = doc_.node(ck).event; c < events_.after(doc_.node(cv).event); ++c) {
                        expected.push_back({c, std::nullopt, true});
                    }
                }
            }
            e = p->last;
        }
        if (expected.size() != b.events.size() || events_.more_documents != b.more_documents ||
            events_.terminal_error.has_value() != b.terminal_error.has_value()) {
            return false;
        }
        std::vector<std::pair<std::uint32_t, std::string>> anchors;
        for (const auto& [event, name] : events_.anchors) {
            if (new_index[event] != kNoIndex) anchors.emplace_back(static_cast<std::uint32_t>(new_index[event]), name);
        }
        if (anchors != b.anchors) return false;
        for (std::size_t j = 0; j < expected.size(); ++j) {
            const Event& y = b.events[j];
            if (expected[j].text) {
                const bool quoted_or_plain = y.style() == ScalarStyle::Plain || y.style() == ScalarStyle::SingleQuoted ||
                                             y.style() == ScalarStyle::DoubleQuoted;
                if (y.kind() != EventKind::Scalar || !quoted_or_plain || y.tag() != ScalarTag::None ||
                    b.text(y) != *expected[j].text) {
                    return false;
                }
                continue;
            }
            const Event& x = events_.events[expected[j].source];
            if (!same_event(events_, x, b, y, true, true)) return false;
            if (x.kind() == EventKind::Alias && new_index[x.alias_target()] != y.alias_target()) return false;
        }
        return true;
    }

    // The fix whose bytes hold the position `at` of the new text: a position
    // in what a splice wrote counts as where that splice stands.
    std::optional<std::size_t> fix_at(std::size_t at) const {
        std::size_t old = at;
        std::size_t shift = 0;  // how much longer the new text is up to here
        for (const Splice& splice : splices_) {
            if (at < splice.begin + shift) break;
            if (at <= splice.begin + shift + splice.text.size()) {
                old = splice.begin;
                shift = kNoIndex;
                break;
            }
            shift += splice.text.size() - (splice.end - splice.begin);  // wraps, as unsigned sums may
        }
        if (shift != kNoIndex) old = at - shift;
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            if (planned_[i] && old >= planned_[i]->begin && old <= planned_[i]->end) return i;
        }
        return std::nullopt;
    }

private:
    // An added entry as the mapping writes it.
    std::string added_entry(const KeyEdit& edit, bool flow) const {
        const bool double_quotes = doc_.quotes_double();
        std::string entry = scalar::text_scalar(edit.path.back(), {.flow = flow, .key = true}, double_quotes) + ": " +
                            scalar::text_scalar(edit.value, {.flow = flow, .key = false}, double_quotes);
        if (!flow && !edit.comment.empty()) entry += "  # " + edit.comment;
        return entry;
    }

    // The first of the fixes that add keys to mapping `m`.
    std::size_t first_add_to(std::size_t m) const {
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            if (planned_[i] && edits_[i].kind == KeyEdit::Kind::Add && planned_[i]->found.mapping == m) return i;
        }
        return kNoIndex;
    }

    // The comment of the keys added to mapping `m`: the first one given.
    std::string added_comment(std::size_t m) const {
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            if (planned_[i] && edits_[i].kind == KeyEdit::Kind::Add && planned_[i]->found.mapping == m &&
                !edits_[i].comment.empty()) {
                return edits_[i].comment;
            }
        }
        return {};
    }

    // A copied entry's text: its key to the end of its value.
    std::string_view entry_text(std::size_t key, std::size_t value) const {
        const std::size_t begin = doc_.node(key).begin;
        return text_.substr(begin, std::max(doc_.content_end(value), doc_.node(key).end) - begin);
    }

    // A key to add: its mapping, found by the keys before it.
    std::expected<PlannedFix, std::string> plan_add(const KeyEdit& edit) const {
        if (edit.path.size() < 2) return std::unexpected(std::string("no mapping is named to add the key to"));
        const std::vector<std::string> owner(edit.path.begin(), edit.path.end() - 1);
        auto found = find_key(doc_, text_, owner, false);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::size_t m = found->value;
        const SourceNode& n = doc_.node(m);
        if (n.kind != SourceNode::Kind::Mapping) return std::unexpected(std::string("the value is not a mapping"));
        if (const std::size_t alias_line = doc_.alias_of(m); alias_line != kNoIndex) {
            return std::unexpected("an alias at line " + std::to_string(alias_line) + " reads this mapping too");
        }
        const auto& lines = doc_.lines();
        if (n.flow && lines.line_of(n.begin) != lines.line_of(n.end == 0 ? 0 : n.end - 1)) {
            return std::unexpected(std::string("the mapping is a flow mapping written over several lines"));
        }
        if (!doc_.find(m, "<<").empty()) return std::unexpected(std::string("the mapping has a merge key"));
        if (!doc_.find(m, edit.path.back()).empty()) {
            return std::unexpected("the mapping has a key " + edit.path.back() + " already");
        }
        PlannedFix p{FoundKey{found->key, m, m}};
        // Its entries go in before the mapping's end.
        p.first = p.last = events_.events[n.event].end_index();
        p.begin = n.begin;
        p.end = n.end;
        p.sources.emplace_back(n.event, p.first + 1);
        return p;
    }

    std::expected<PlannedFix, std::string> plan_one(const KeyEdit& edit) const {
        if (edit.kind == KeyEdit::Kind::Add) return plan_add(edit);
        auto found = find_key(doc_, text_, edit.path, edit.kind == KeyEdit::Kind::RemoveDuplicate);
        if (!found) return std::unexpected(std::move(found.error()));
        PlannedFix p{*found};
        const SourceNode& k = doc_.node(found->key);
        const SourceNode& v = doc_.node(found->value);
        p.first = k.event;
        p.last = events_.after(v.event);
        p.begin = k.begin;
        p.end = std::max(doc_.content_end(found->value), k.end);
        switch (edit.kind) {
            case KeyEdit::Kind::Rename:
                if (!doc_.find(found->mapping, edit.name).empty()) {
                    return std::unexpected("the mapping has a key " + edit.name + " already");
                }
                p.last = p.first + 1;
                return p;
            case KeyEdit::Kind::RemoveDuplicate:
                if (!same_events(events_, doc_.node(found->earlier).event, v.event)) {
                    return std::unexpected(std::string("the two values differ"));
                }
                [[fallthrough]];
            case KeyEdit::Kind::Remove:
                if (const auto [alias_line, _] = doc_.alias_into(found->key, v.subtree_end); alias_line != kNoIndex) {
                    return std::unexpected("the alias at line " + std::to_string(alias_line) + " uses an anchor of it");
                }
                return p;
            case KeyEdit::Kind::ExpandMerge:
                CORVANE_TRY(merged_entries(p));
                return p;
            case KeyEdit::Kind::Add:
                break;
        }
        return std::unexpected(std::string("no such fix"));
    }

    // The entries a merge key gives its mapping, in the order the mappings
    // it names hold them.
    std::expected<void, std::string> merged_entries(PlannedFix& p) const {
        const SourceNode& k = doc_.node(p.found.key);
        const SourceNode& v = doc_.node(p.found.value);
        const auto& lines = doc_.lines();
        if (!k.plain || k.value != "<<") return std::unexpected(std::string("the key is not a merge key"));
        if (lines.line_of(k.begin) != lines.line_of(p.end == 0 ? 0 : p.end - 1)) {
            return std::unexpected(std::string("the merge key's value does not stand on its line"));
        }
        std::vector<std::size_t> aliases;
        if (v.kind == SourceNode::Kind::Alias) {
            aliases.push_back(p.found.value);
        } else if (v.kind == SourceNode::Kind::Sequence) {
            aliases = v.children;
        }
        if (aliases.empty() || std::ranges::any_of(aliases, [&](std::size_t a) {
                return doc_.node(a).kind != SourceNode::Kind::Alias;
            })) {
            return std::unexpected(std::string("the merge key's value is not an alias, or a list of aliases"));
        }
        const SourceNode& m = doc_.node(p.found.mapping);
        if (m.flow && lines.line_of(m.begin) != lines.line_of(m.end == 0 ? 0 : m.end - 1)) {
            return std::unexpected(std::string("the mapping is a flow mapping written over several lines"));
        }
        if (!m.flow) {
            const std::size_t start = lines.line_start(k.begin);
            if (text_.substr(start, k.begin - start).find_first_not_of(' ') != std::string_view::npos) {
                return std::unexpected(std::string("the merge key does not begin its line"));
            }
        }
        // The keys the mapping has: a merged entry gives way to them.
        std::vector<std::string_view> taken;
        for (std::size_t c = 0; c + 1 < m.children.size(); c += 2) {
            const SourceNode& key = doc_.node(doc_.resolved(m.children[c]));
            if (key.kind == SourceNode::Kind::Scalar) taken.push_back(key.value);
        }
        for (const std::size_t alias : aliases) {
            const std::size_t s = doc_.node(alias).target;
            const SourceNode& source = doc_.node(s);
            const std::string line = std::to_string(lines.number_of(source.begin));
            if (source.kind != SourceNode::Kind::Mapping) {
                return std::unexpected("the node at line " + line + " that it merges is not a mapping");
            }
            if (s <= p.found.mapping && source.subtree_end > p.found.mapping) {
                return std::unexpected(std::string("the mapping merges a mapping it stands in"));
            }
            p.sources.emplace_back(source.event, events_.after(source.event));
            std::vector<std::string_view> own;
            for (std::size_t c = 0; c + 1 < source.children.size(); c += 2) {
                const std::size_t ck = source.children[c];
                const std::size_t cv = source.children[c + 1];
                const SourceNode& key = doc_.node(ck);
                if (key.kind != SourceNode::Kind::Scalar) {
                    return std::unexpected("the mapping at line " + line + " has a key that is not a text");
                }
                if (key.plain && key.value == "<<") {
                    return std::unexpected("the mapping at line " + line + " has a merge key of its own");
                }
                if (std::ranges::find(own, key.value) != own.end()) {
                    return std::unexpected("the mapping at line " + line + " has the key " + key.value + " twice");
                }
                own.push_back(key.value);
                if (std::ranges::find(taken, key.value) != taken.end()) continue;
                for (std::size_t n = ck; n < doc_.node(cv).subtree_end; ++n) {
                    if (!doc_.node(n).anchor.empty()) {
                        return std::unexpected("the entry " + key.value + " it merges has an anchor");
                    }
                }
                const std::string_view written = entry_text(ck, cv);
                if (doc_.node(cv).block_scalar || written.find_first_of("\r\n") != std::string_view::npos) {
                    return std::unexpected("the entry " + key.value + " it merges is written over several lines");
                }
                p.copies.emplace_back(ck, cv);
                taken.push_back(key.value);
            }
        }
        return {};
    }

    // Why fix `i` cannot be made beside the fixes planned before it, if it cannot.
    std::optional<std::string> clashes(std::size_t i, const PlannedFix& p) const {
        const auto overlap = [](std::size_t a, std::size_t b, std::size_t c, std::size_t d) { return a < d && c < b; };
        const bool merge = edits_[i].kind == KeyEdit::Kind::ExpandMerge;
        const bool add = edits_[i].kind == KeyEdit::Kind::Add;
        for (std::size_t j = 0; j < i; ++j) {
            if (!planned_[j]) continue;
            const PlannedFix& q = *planned_[j];
            const bool other_merge = edits_[j].kind == KeyEdit::Kind::ExpandMerge;
            const bool other_add = edits_[j].kind == KeyEdit::Kind::Add;
            if (add && other_add) {
                if (p.found.mapping == q.found.mapping && edits_[i].path.back() == edits_[j].path.back()) {
                    return "another fix adds the same key";
                }
                continue;
            }
            // A mapping keys are added to: its events (`sources`) stay as they are.
            if ((add && overlap(p.sources[0].first, p.sources[0].second, q.first, q.last)) ||
                (other_add && overlap(q.sources[0].first, q.sources[0].second, p.first, p.last))) {
                return "another fix changes the mapping that a key is added to";
            }
            if (overlap(p.first, p.last, q.first, q.last)) return "another fix changes the same key";
            if (edits_[i].kind == KeyEdit::Kind::Rename && edits_[j].kind == KeyEdit::Kind::Rename &&
                p.found.mapping == q.found.mapping && edits_[i].name == edits_[j].name) {
                return "another fix renames a key of the mapping to the same name";
            }
            if ((merge || other_merge) && p.found.mapping == q.found.mapping) {
                return "another fix changes the mapping of the merge key";
            }
            // The events another fix changes: for a key added, its mapping's.
            const auto changes = [&](const PlannedFix& fix, bool added) {
                return added ? fix.sources[0] : std::pair{fix.first, fix.last};
            };
            const auto in_sources = [&](const PlannedFix& merged, const std::pair<std::size_t, std::size_t>& other) {
                return std::ranges::any_of(merged.sources, [&](const auto& range) {
                    return overlap(range.first, range.second, other.first, other.second);
                });
            };
            if ((merge && in_sources(p, changes(q, other_add))) || (other_merge && in_sources(q, changes(p, add)))) {
                return "another fix changes a mapping that the merge key merges";
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    const EventList& events_;
    const Document& doc_;
    const std::vector<KeyEdit>& edits_;
    std::vector<std::optional<PlannedFix>> planned_;
    mutable std::vector<Splice> splices_;  // those of the last apply_all, in order
};

// Why a fix that makes the text fail to decode is left out.
std::string_view undecodable(KeyEdit::Kind kind) {
    switch (kind) {
        case KeyEdit::Kind::Rename:
            return "its value is not one the field takes";
        case KeyEdit::Kind::ExpandMerge:
            return "a value it merges is not one the field takes";
        case KeyEdit::Kind::Add:
            return "its value is not one the field takes";
        default:
            return "the text would not decode as it did";
    }
}

}  // namespace

Result<KeyEditOutcome> edit_keys_in_text(std::string_view text, const std::vector<KeyEdit>& edits) {
    KeyEditOutcome outcome;
    outcome.before = std::string(text);
    outcome.after = outcome.before;
    outcome.refused.assign(edits.size(), std::nullopt);
    const auto refuse_all = [&](std::string_view why) {
        for (auto& refused : outcome.refused) {
            if (!refused) refused = std::string(why);
        }
        outcome.after = outcome.before;
        return outcome;
    };
    if (edits.empty()) return outcome;
    auto events = collect_events(text, EndMarks::Keep);
    if (!events) return std::unexpected(from_yaml_error(std::move(events.error())));
    const auto doc = Document::read(text, *events);
    if (!doc || doc->empty()) return refuse_all("libyaml does not read the document whole");

    KeyFixer fixer(text, *events, *doc, edits);
    fixer.plan(outcome.refused);
    // The forms the text decodes in now, which the fixed text must keep.
    const bool lookup_before = !decode_failure<OptionManifestConfig>(*events);
    const bool update_before = !decode_failure<ManifestConfig>(*events);
    while (fixer.any()) {
        auto after = fixer.apply_all(line_break_of(text));
        if (!after) {
            // The fix that cannot be made goes, and the others are tried again.
            if (after.error().fix == kNoIndex) return refuse_all(after.error().reason);
            outcome.refused[after.error().fix] = std::move(after.error().reason);
            fixer.drop(after.error().fix);
            continue;
        }
        auto now = collect_events(*after, EndMarks::Keep);
        if (!now || !fixer.reads_as_planned(*now)) return refuse_all("the fixed text would not read back as meant");
        std::optional<std::optional<Mark>> failure;
        if (lookup_before) failure = decode_failure<OptionManifestConfig>(*now);
        if (!failure && update_before) failure = decode_failure<ManifestConfig>(*now);
        if (!failure) {
            outcome.after = std::move(*after);
            break;
        }
        // The fix where the failure stands goes, and the others are tried again.
        const auto culprit = *failure ? fixer.fix_at(LineIndex(*after).byte_of(**failure)) : std::nullopt;
        if (!culprit) return refuse_all("the fixed text would not decode as it did");
        outcome.refused[*culprit] = std::string(undecodable(edits[*culprit].kind));
        fixer.drop(*culprit);
    }
    return outcome;
}

namespace {

// An edit of the text of the file at `path`, read under the update's lock,
// written back where it changed and `write`.
template <class Item>
Result<KeyEditOutcome> edit_file(const std::string& path, const std::vector<Item>& items, bool write,
                                 const WaitStep& wait,
                                 Result<KeyEditOutcome> (*edit)(std::string_view, const std::vector<Item>&)) {
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait, UpdateRead::Text));
    CORVANE_TRY_ASSIGN(outcome, edit(update.text(), items));
    if (write && outcome.after != outcome.before) CORVANE_TRY(update.replace(outcome.after));
    return outcome;
}

}  // namespace

Result<KeyEditOutcome> edit_keys(const std::string& path, const std::vector<KeyEdit>& edits, bool write,
                                 const WaitStep& wait) {
    return edit_file(path, edits, write, wait, edit_keys_in_text);
}

namespace {

// Two texts' events read exactly alike: every event's kind, style, tag and
// text, every collection's brackets, every anchor, every alias's node, and
// the documents after them.
bool same_reading(const EventList& a, const EventList& b) {
    if (a.events.size() != b.events.size() || a.anchors != b.anchors || a.more_documents != b.more_documents ||
        a.terminal_error.has_value() != b.terminal_error.has_value()) {
        return false;
    }
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        const Event& x = a.events[i];
        const Event& y = b.events[i];
        if (!same_event(a, x, b, y, true, true)) return false;
        if (x.kind() == EventKind::Alias && x.alias_target() != y.alias_target()) return false;
    }
    return true;
}

}  // namespace

Result<KeyEditOutcome> edit_comments_in_text(std::string_view text, const std::vector<LineText>& lines) {
    KeyEditOutcome outcome;
    outcome.before = std::string(text);
    outcome.after = outcome.before;
    outcome.refused.assign(lines.size(), std::nullopt);
    if (lines.empty()) return outcome;
    auto events = collect_events(text);
    if (!events) return std::unexpected(from_yaml_error(std::move(events.error())));
    const LineIndex index(text);
    const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // Each line's splice, or why it has none.
    std::vector<std::optional<Splice>> planned(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineText& line = lines[i];
        if (line.line == 0 || line.line - 1 > index.line_of(text.size())) {
            outcome.refused[i] = "the text has no line " + std::to_string(line.line);
            continue;
        }
        const std::size_t begin = index.start_of_line(line.line - 1) + (line.line == 1 ? bom : 0);
        if (LineIndex(line.text).start_of_line(1) != line.text.size()) {
            outcome.refused[i] = std::string("the line's new text holds a line break");
            continue;
        }
        const std::size_t end = index.line_end(begin);
        if (text.substr(begin, end - begin) != line.was) {
            outcome.refused[i] = "line " + std::to_string(line.line) + " has changed";
            continue;
        }
        if (std::ranges::any_of(planned, [&](const auto& p) { return p && p->begin == begin; })) {
            outcome.refused[i] = std::string("another text is given for the line");
            continue;
        }
        planned[i] = Splice{begin, end, line.text};
    }
    // The text with the lines that are still planned replaced, if it reads as before.
    const auto replaced = [&]() -> std::optional<std::string> {
        std::vector<Splice> splices;
        for (const auto& p : planned) {
            if (p) splices.push_back(*p);
        }
        std::ranges::sort(splices, {}, &Splice::begin);
        auto after = apply(text, splices);
        if (!after) return std::nullopt;
        auto now = collect_events(*after);
        if (!now || !same_reading(*events, *now)) return std::nullopt;
        return after;
    };
    if (std::ranges::none_of(planned, [](const auto& p) { return p.has_value(); })) return outcome;
    auto after = replaced();
    if (!after) {
        // Each line on its own tells which change what the text reads.
        auto all = std::move(planned);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!all[i]) continue;
            planned.assign(all.size(), std::nullopt);
            planned[i] = all[i];
            if (!replaced()) {
                outcome.refused[i] = std::string("the line would read otherwise");
                all[i].reset();
            }
        }
        planned = std::move(all);
        if (std::ranges::none_of(planned, [](const auto& p) { return p.has_value(); })) return outcome;
        after = replaced();
        if (!after) {
            for (std::size_t i = 0; i < planned.size(); ++i) {
                if (planned[i]) outcome.refused[i] = std::string("the lines together would read otherwise");
            }
            return outcome;
        }
    }
    outcome.after = std::move(*after);
    return outcome;
}

Result<KeyEditOutcome> edit_comments(const std::string& path, const std::vector<LineText>& lines, bool write,
                                     const WaitStep& wait) {
    return edit_file(path, lines, write, wait, edit_comments_in_text);
}

}  // namespace corvane
