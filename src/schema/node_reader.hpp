// Reading the collected events of a document as YAML nodes, strictly and
// knowing no schema: the path and position of every error, the scalar reads
// and the reads of mappings, walked with the event cursor. The decoder binds
// the records' field tables onto it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/event_cursor.hpp"
#include "schema/events.hpp"
#include "schema/scalar.hpp"

namespace corvane {

// The fields of a record seen so far in its mapping, one bit each.
using FieldMask = std::uint32_t;
inline constexpr std::size_t kMaxFields = std::numeric_limits<FieldMask>::digits;

// The field names of one record, looked up by length first: few names share
// a length, so a key is compared with one or two names at most.
template <std::size_t N>
class FieldNames {
    static_assert(N <= kMaxFields, "a record has more fields than its seen-mask has bits");

public:
    template <class Table>
    explicit FieldNames(const Table& table) {
        for (std::size_t i = 0; i < N; ++i) {
            names_[i] = table[i].name;
            by_length_[names_[i].size() < kMaxLength ? names_[i].size() : 0].push_back(static_cast<std::uint8_t>(i));
        }
    }

    static constexpr std::size_t size() { return N; }
    std::string_view operator[](std::size_t index) const { return names_[index]; }

    int index_of(std::string_view key) const {
        if (key.size() >= kMaxLength || key.empty()) return -1;
        for (std::uint8_t i : by_length_[key.size()]) {
            if (same_bytes(names_[i].data(), key.data(), key.size())) return i;
        }
        return -1;
    }

private:
    static constexpr std::size_t kMaxLength = 32;

    // Whether `n` bytes at `a` and at `b` are the same, in words that may
    // overlap at the end and never reach past the n bytes: for names this
    // short, a call of memcmp costs more than the comparison.
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        const auto word = [](const char* at) {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        };
        const auto half = [](const char* at) {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        };
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8) {
                if (word(a + i) != word(b + i)) return false;
            }
            return word(a + n - 8) == word(b + n - 8);
        }
        if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    std::array<std::string_view, N> names_{};
    std::array<std::vector<std::uint8_t>, kMaxLength> by_length_;
};

// A decoding failure found by a check, which goes on past it.
struct DecodeFinding {
    enum class Kind : std::uint8_t {
        InvalidValue,    // a value (or key) of the wrong type or out of range
        MissingField,    // a required field that does not occur
        DuplicateField,  // a field written twice in one record
        DuplicateKey,    // a reader id or section written twice: the later one is used
        Decode,          // a failure of the whole document
    };
    Kind kind;
    YamlError error;                // as a decoding that stops at it fails
    std::vector<std::string> path;  // the keys down to what it is about
    std::size_t place = kNoIndex;   // the event where the value (or the key) stands
    std::size_t key = kNoIndex;     // the event of its key in the enclosing mapping
    // DuplicateKey: the earlier key's event; MissingField: where the mapping
    // that lacks it starts.
    std::size_t other = kNoIndex;
};

// What a check collects: every decoding failure in the file's order, and
// whether the walk had to stop (the events end early at a syntax error, or
// the alias budget is spent): what follows from that is not reported.
struct DecodeSink {
    std::vector<DecodeFinding> findings;
    bool halted = false;
};

class NodeReader {
public:
    explicit NodeReader(const EventList& list);

    // From now on, failures are collected into `sink` and the walk goes on
    // past each: a value that fails is skipped, every missing field is
    // reported. The reads fail only once the sink is halted.
    void collect_into(DecodeSink& sink) { sink_ = &sink; }
    // How many failures a check has noted so far.
    std::size_t failures_noted() const { return sink_ ? sink_->findings.size() : 0; }
    // Whether a check's walk had to stop (see DecodeSink).
    bool halted() const { return sink_ && sink_->halted; }
    // The failures a check has noted since it had noted `count`.
    std::span<const DecodeFinding> failures_since(std::size_t count) const {
        if (!sink_ || count >= sink_->findings.size()) return {};
        return std::span<const DecodeFinding>(sink_->findings).subspan(count);
    }
    // Runs `read` as a decoding that stops at the first failure, not
    // collecting: what it returns.
    template <class Read>
    auto without_collecting(Read&& read) {
        DecodeSink* sink = std::exchange(sink_, nullptr);
        std::vector<std::size_t> keys = std::move(keys_);
        keys_.clear();
        // A read that fails leaves its keys on the path.
        const std::size_t depth = path_.size();
        auto result = read();
        path_.resize(depth);
        sink_ = sink;
        keys_ = std::move(keys);
        return result;
    }
    // A check's failure found where no event is known: at its error's position.
    void note_failure(YamlError error) { note(DecodeFinding::Kind::InvalidValue, std::move(error), kNoIndex); }
    // A check's failure of the whole document (its root, or what follows it).
    void note_document(YamlError error, std::size_t place) {
        note(DecodeFinding::Kind::Decode, std::move(error), place);
    }

    const Event& event(Node node) const { return cursor_.event(node); }
    std::string_view text(Node node) const { return cursor_.text(node); }

    // The root node; fails only when the document ends before one.
    YamlResult<Node> root() { return node_at(0); }
    // True when the text held no document at all, which reads as an empty one.
    bool no_document() const { return cursor_.size() == 0 && !list_.terminal_error; }
    // After the root has been read: fails with the syntax error at which the
    // parser stopped, or when a second document follows.
    YamlResult<void> finish() const;

    // ---- errors ------------------------------------------------------------

    YamlError error_at(std::string message, Mark mark) const;
    // "invalid type: {found}, expected {expected}" at the node.
    YamlError invalid_type(Node node, std::string_view expected) const;

    // ---- scalars -----------------------------------------------------------

    // The null test of an optional field: true when the node leaves it unset.
    YamlResult<bool> is_null(Node node) const;
    YamlResult<void> read_text(Node node, std::string& out) const;
    YamlResult<std::uint64_t> read_unsigned(Node node, scalar::IntWidth width) const;
    YamlResult<bool> read_bool(Node node) const;

    // A field's value by the type of `out`; `kind` is the integer kind of an
    // integer field. An optional field takes the null test first.
    YamlResult<void> read_value(Node node, std::string& out, scalar::IntWidth) const { return read_text(node, out); }
    YamlResult<void> read_value(Node node, bool& out, scalar::IntWidth) const {
        CORVANE_TRY_ASSIGN(value, read_bool(node));
        out = value;
        return {};
    }
    template <class T>
        requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    YamlResult<void> read_value(Node node, T& out, scalar::IntWidth width) const {
        CORVANE_TRY_ASSIGN(value, read_unsigned(node, width));
        out = static_cast<T>(value);
        return {};
    }
    template <class T>
    YamlResult<void> read_value(Node node, std::optional<T>& out, scalar::IntWidth width) const {
        CORVANE_TRY_ASSIGN(null, is_null(node));
        if (null) {
            out.reset();
            return {};
        }
        if (!out) out.emplace();
        return read_value(node, *out, width);
    }

    // ---- mappings ----------------------------------------------------------

    // A record's mapping: known keys go to `on_field(index, value)`, unknown
    // keys are skipped, and every name whose bit is in `required` must occur.
    // `expected` names the record in a type error.
    template <std::size_t N, class OnField>
    YamlResult<void> read_struct(Node node, std::string_view expected, const FieldNames<N>& names,
                                 FieldMask required, OnField&& on_field) {
        const Mark start = event(node).mark();
        FieldMask seen = 0;
        if (!is_empty_plain(node)) {
            if (event(node).kind() != EventKind::MappingStart) return std::unexpected(invalid_type(node, expected));
            CORVANE_TRY(for_each_entry(node, "field identifier", [&](std::string_view key, std::size_t& pos) {
                return read_field(key, pos, start, names, seen, on_field);
            }));
        }
        // The first required field that did not occur, in declaration order;
        // a check reports each.
        for (FieldMask missing = required & ~seen; missing != 0; missing &= missing - 1) {
            const auto index = static_cast<std::size_t>(std::countr_zero(missing));
            YamlError error = error_at("missing field `" + std::string(names[index]) + "`", start);
            if (!sink_) return std::unexpected(std::move(error));
            note(DecodeFinding::Kind::MissingField, std::move(error), keys_.empty() ? node.at : keys_.back(),
                 names[index], node.at);
        }
        return {};
    }

    // A text-keyed map: every entry goes to `on_entry(key, value)`.
    template <class OnEntry>
    YamlResult<void> read_map(Node node, OnEntry&& on_entry) {
        if (is_empty_plain(node)) return {};
        if (event(node).kind() != EventKind::MappingStart) return std::unexpected(invalid_type(node, "a map"));
        if (sink_) return check_map(node, on_entry);
        return for_each_entry(node, "a string", [&](std::string_view key, std::size_t& pos) {
            return read_entry(pos, key, [&](Node value) { return on_entry(key, value); });
        });
    }

    // The index where the key of the entry being read stands.
    std::size_t current_key() const { return current_key_; }
    // The keys down to the node being read.
    const std::vector<std::string_view>& path_keys() const { return path_; }

    // The number of entries of a mapping, counted by skipping over them, so
    // that a large map is sized once.
    std::size_t count_entries(Node node) const { return cursor_.count_entries(node); }

private:
    // Resolves the node standing at `pos`, following an alias.
    YamlResult<Node> node_at(std::size_t pos) {
        auto node = cursor_.node_at(pos);
        if (!node) return std::unexpected(stop_error(node.error()));
        return *node;
    }
    // The error of a walk that stopped short.
    YamlError stop_error(Stop stop) const;
    YamlError end_of_events() const;
    std::string path() const;
    // A plain scalar with empty text: a key with nothing after its colon.
    bool is_empty_plain(Node node) const;

    // The entries of the mapping `node`: for each, `on_entry(key, pos)` gets the
    // key's text and the index of its value, and moves `pos` past the value.
    // A key that is no scalar fails, expecting `key_expected` (a check notes
    // it and skips the entry).
    template <class OnEntry>
    YamlResult<void> for_each_entry(Node node, std::string_view key_expected, OnEntry&& on_entry) {
        std::optional<YamlError> failed;  // the callback's error, which stops the walk
        const Stop stop = cursor_.entries(node, [&](std::size_t key_pos, Node key, std::size_t& pos) {
            current_key_ = key_pos;
            if (event(key).kind() != EventKind::Scalar) {
                failed = invalid_type(key, key_expected);
                if (sink_) {
                    note(DecodeFinding::Kind::InvalidValue, *failed, key_pos);
                    sink_->findings.back().key = key_pos;
                    if (pos < cursor_.size()) {
                        failed.reset();
                        pos = cursor_.after(pos);
                    } else {
                        halt(Stop::EventsEnd, end_of_events());  // no value after the key
                    }
                }
            } else if (auto read = on_entry(text(key), pos); !read) {
                failed = std::move(read.error());
            }
            return !failed;
        });
        if (failed) return std::unexpected(std::move(*failed));
        if (stop != Stop::MappingEnd) {
            YamlError error = stop_error(stop);
            if (sink_) halt(stop, error);
            return std::unexpected(std::move(error));
        }
        return {};
    }

    // A check's read_map: as read_map, and a key that occurs again is noted
    // (the later entry replaces the earlier one, as decoding does).
    template <class OnEntry>
    YamlResult<void> check_map(Node node, OnEntry& on_entry) {
        std::unordered_map<std::string_view, std::size_t> seen;  // key text, where it first stands
        return for_each_entry(node, "a string", [&](std::string_view key, std::size_t& pos) {
            const std::size_t key_pos = current_key_;
            const auto [earlier, first] = seen.try_emplace(key, key_pos);
            if (!first) {
                note(DecodeFinding::Kind::DuplicateKey, error_at("duplicate key `" + std::string(key) + "`",
                                                                 cursor_.event(key_pos).mark()),
                     key_pos, key, earlier->second);
            }
            return read_entry(pos, key, [&](Node value) { return on_entry(key, value); });
        });
    }

    // Notes a failure that a check goes on past: `place` is where it stands,
    // `field` is added to the path.
    void note(DecodeFinding::Kind kind, YamlError error, std::size_t place, std::string_view field = {},
              std::size_t other = kNoIndex);
    // A walk that cannot go on: the events end early (at the syntax error,
    // which the check reports itself) or the alias budget is spent.
    void halt(Stop stop, const YamlError& error);

    // One entry of a record's mapping whose value stands at `pos`: a known key's
    // value goes to `on_field(index, value)`, an unknown key's is skipped.
    template <std::size_t N, class OnField>
    YamlResult<void> read_field(std::string_view key, std::size_t& pos, Mark start, const FieldNames<N>& names,
                                FieldMask& seen, OnField& on_field) {
        const int index = names.index_of(key);
        if (index < 0) {
            if (pos >= cursor_.size()) {
                // The events end where the value would stand: the syntax
                // error there, which a check reports once, in its own place.
                YamlError error = end_of_events();
                if (sink_) halt(Stop::EventsEnd, error);
                return std::unexpected(std::move(error));
            }
            pos = cursor_.after(pos);  // an unknown key's value is skipped whatever it holds
            return {};
        }
        const FieldMask bit = FieldMask{1} << index;
        if (seen & bit) {
            YamlError error = error_at("duplicate field `" + std::string(names[index]) + "`", start);
            if (!sink_) return std::unexpected(std::move(error));
            // A check reports it at the key written again, and skips its value.
            note(DecodeFinding::Kind::DuplicateField, error, current_key_, names[index]);
            if (pos >= cursor_.size()) {
                halt(Stop::EventsEnd, end_of_events());
                return std::unexpected(std::move(error));
            }
            pos = cursor_.after(pos);
            return {};
        }
        seen |= bit;
        return read_entry(pos, names[index], [&](Node value) { return on_field(static_cast<std::size_t>(index), value); });
    }

    // Reads the value standing at `pos` with `read`, under `name` in the path,
    // and moves `pos` past it.
    template <class Read>
    YamlResult<void> read_entry(std::size_t& pos, std::string_view name, Read&& read) {
        const std::size_t key_pos = current_key_;
        const auto value = cursor_.node_at(pos);
        if (!value) {
            YamlError error = stop_error(value.error());
            if (sink_) halt(value.error(), error);
            return std::unexpected(std::move(error));
        }
        // From the name's two words in registers: a copy of the view through
        // memory reads back, as one, two stores just made (a stall).
        path_.emplace_back(name.data(), name.size());
        if (!sink_) {
            CORVANE_TRY(read(*value));
        } else {
            keys_.push_back(key_pos);
            auto read_value = read(*value);
            keys_.pop_back();
            if (!read_value) {
                if (sink_->halted) return read_value;
                // Noted where it happened: the value, or the key of one that
                // is no scalar; the walk goes on after it.
                note(DecodeFinding::Kind::InvalidValue, std::move(read_value.error()), pos);
                sink_->findings.back().key = key_pos;
            }
        }
        path_.pop_back();
        pos = value->next;
        return {};
    }

    const EventList& list_;
    EventCursor cursor_;
    std::vector<std::string_view> path_;
    std::size_t current_key_ = kNoIndex;
    // A check's: where failures go, and where the key of each entry being
    // read stands (outermost first).
    DecodeSink* sink_ = nullptr;
    std::vector<std::size_t> keys_;
};

}  // namespace corvane
