#include "schema/decoder.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "schema/events.hpp"
#include "schema/scalar.hpp"

namespace corvane {

namespace {

template <std::size_t N, class Table>
std::array<std::string_view, N> names_of(const Table& table) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
    return names;
}


constexpr std::uint64_t kU16Max = UINT16_MAX;
constexpr std::uint64_t kU32Max = UINT32_MAX;
constexpr std::uint64_t kU64Max = UINT64_MAX;
constexpr std::uint64_t kUsizeMax = SIZE_MAX;

// The field names of one record, looked up by length first: few names share
// a length, so a key is compared with one or two names at most.
class FieldNames {
public:
    explicit FieldNames(std::span<const std::string_view> names) : names_(names) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto& bucket = by_length_[names[i].size() < kMaxLength ? names[i].size() : 0];
            bucket.push_back(static_cast<std::uint8_t>(i));
        }
    }

    std::span<const std::string_view> names() const { return names_; }
    std::string_view operator[](std::size_t index) const { return names_[index]; }

    int index_of(std::string_view key) const {
        if (key.size() >= kMaxLength || key.empty()) return -1;
        for (std::uint8_t i : by_length_[key.size()]) {
            if (std::char_traits<char>::compare(names_[i].data(), key.data(), key.size()) == 0) return i;
        }
        return -1;
    }

private:
    static constexpr std::size_t kMaxLength = 32;
    std::span<const std::string_view> names_;
    std::array<std::vector<std::uint8_t>, kMaxLength> by_length_;
};

const auto kReaderNameList = names_of<kReaderFieldCount>(kReaderFields);
const auto kServerNameList = names_of<kServerFieldCount>(kServerFields);
constexpr std::array<std::string_view, 2> kSectionNameList = {"server_config", "readers_config"};
const FieldNames kReaderNames(kReaderNameList);
const FieldNames kServerNames(kServerNameList);
const FieldNames kSectionNames(kSectionNameList);

// A node where one is expected: `at` is the node itself (an alias resolved),
// `next` the index after the place where it stands.
struct Node {
    std::size_t at;
    std::size_t next;
};

class Decoder {
public:
    explicit Decoder(const EventList& list, const ReaderFilter* filter = nullptr)
        : list_(list), events_(list.events), jump_limit_(100 * list.events.size()), filter_(filter) {}

    const Event& event(Node node) const { return events_[node.at]; }
    std::string_view text(Node node) const { return list_.text(events_[node.at]); }

    // Resolves the node standing at `pos`, following an alias.
    YamlResult<Node> node_at(std::size_t pos) {
        if (pos >= events_.size()) return std::unexpected(end_of_events());
        const Event& e = events_[pos];
        if (e.kind != EventKind::Alias) return Node{pos, after(pos)};
        if (++jumps_ > jump_limit_) return std::unexpected(YamlError::plain("repetition limit exceeded"));
        return Node{e.a, pos + 1};
    }

    // The index after the node standing at `pos`, without looking inside.
    std::size_t after(std::size_t pos) const {
        const Event& e = events_[pos];
        if (e.kind == EventKind::SequenceStart || e.kind == EventKind::MappingStart) {
            return static_cast<std::size_t>(e.a) + 1;
        }
        return pos + 1;
    }

    // ---- errors ------------------------------------------------------------

    YamlError end_of_events() const {
        if (list_.terminal_error) return *list_.terminal_error;
        return YamlError::plain("EOF while parsing a value");
    }

    std::string path() const {
        std::string out;
        for (std::size_t i = 0; i < path_.size(); ++i) {
            if (i != 0) out += '.';
            out += path_[i];
        }
        return out;
    }

    YamlError error_at(std::string message, Mark mark) const {
        // The root has no path; an empty top-level key has the empty one.
        return YamlError::decode(std::move(message), path_.empty() ? std::nullopt : std::optional(path()), mark);
    }

    void describe(std::string& out, Node node) const {
        const Event& e = event(node);
        switch (e.kind) {
            case EventKind::SequenceStart: out += "sequence"; return;
            case EventKind::MappingStart: out += "map"; return;
            default: break;
        }
        if (e.style == ScalarStyle::Plain || e.tag != ScalarTag::None) {
            scalar::describe_plain(out, text(node));
        } else {
            scalar::describe_string(out, text(node));
        }
    }

    YamlError invalid_type(Node node, std::string_view expected) const {
        std::string message = "invalid type: ";
        describe(message, node);
        message += ", expected ";
        message += expected;
        return error_at(std::move(message), event(node).mark());
    }

    // ---- scalars -----------------------------------------------------------

    bool is_empty_plain(Node node) const {
        const Event& e = event(node);
        return e.kind == EventKind::Scalar && e.style == ScalarStyle::Plain && e.b == 0;
    }

    // The null test of an optional setting: true when the node leaves it unset.
    YamlResult<bool> is_null(Node node) const {
        const Event& e = event(node);
        if (e.kind != EventKind::Scalar || e.style != ScalarStyle::Plain) return false;
        const std::string_view t = text(node);
        if (e.tag == ScalarTag::None) return t.empty() || scalar::is_null_word(t);
        if (e.tag != ScalarTag::Null) return false;
        if (scalar::is_null_word(t)) return true;
        std::string message = "invalid value: ";
        scalar::describe_string(message, t);
        message += ", expected null";
        return std::unexpected(error_at(std::move(message), e.mark()));
    }

    YamlResult<void> read_text(Node node, std::string& out) const {
        const Event& e = event(node);
        if (e.kind != EventKind::Scalar) return std::unexpected(invalid_type(node, "a string"));
        out.assign(text(node));
        return {};
    }

    YamlResult<std::uint64_t> read_unsigned(Node node, std::uint64_t max, std::string_view type) const {
        const Event& e = event(node);
        const bool numeric = e.kind == EventKind::Scalar &&
                             (e.style == ScalarStyle::Plain ||
                              (e.style == ScalarStyle::Literal && e.tag == ScalarTag::Int));
        if (numeric) {
            if (const auto value = scalar::parse_unsigned(text(node))) {
                if (*value <= max) return *value;
                std::string message = "invalid value: integer `";
                message += std::to_string(*value);
                message += "`, expected ";
                message += type;
                return std::unexpected(error_at(std::move(message), e.mark()));
            }
        }
        return std::unexpected(invalid_type(node, type));
    }

    YamlResult<bool> read_bool(Node node) const {
        const Event& e = event(node);
        const bool candidate = e.kind == EventKind::Scalar &&
                               (e.style == ScalarStyle::Plain ||
                                (e.style == ScalarStyle::Literal && e.tag == ScalarTag::Bool));
        if (candidate) {
            if (const auto value = scalar::parse_bool(text(node))) return *value;
        }
        return std::unexpected(invalid_type(node, "a boolean"));
    }

    // ---- mappings ----------------------------------------------------------

    // A record's mapping: known keys go to `on_field(index, value)`, unknown
    // keys are skipped, and the first `required` names must occur.
    template <class OnField>
    YamlResult<void> read_struct(Node node, std::string_view expected, const FieldNames& names, std::size_t required,
                                 OnField&& on_field) {
        const Event& start = event(node);
        std::uint32_t seen = 0;
        if (!is_empty_plain(node)) {
            if (start.kind != EventKind::MappingStart) return std::unexpected(invalid_type(node, expected));
            std::size_t pos = node.at + 1;
            while (true) {
                if (pos >= events_.size()) return std::unexpected(end_of_events());
                if (events_[pos].kind == EventKind::MappingEnd) break;
                auto key = node_at(pos);
                if (!key) return std::unexpected(std::move(key.error()));
                if (event(*key).kind != EventKind::Scalar) {
                    return std::unexpected(invalid_type(*key, "field identifier"));
                }
                pos = key->next;
                const int index = names.index_of(text(*key));
                if (index < 0) {
                    if (pos >= events_.size()) return std::unexpected(end_of_events());
                    pos = after(pos);  // an unknown key's value is skipped whatever it holds
                    continue;
                }
                const std::uint32_t bit = 1u << index;
                if (seen & bit) {
                    return std::unexpected(
                        error_at("duplicate field `" + std::string(names[index]) + "`", start.mark()));
                }
                seen |= bit;
                auto value = node_at(pos);
                if (!value) return std::unexpected(std::move(value.error()));
                path_.push_back(names[index]);
                auto done = on_field(static_cast<std::size_t>(index), *value);
                if (!done) return std::unexpected(std::move(done.error()));
                path_.pop_back();
                pos = value->next;
            }
        }
        for (std::size_t i = 0; i < required; ++i) {
            if (!(seen & (1u << i))) {
                return std::unexpected(error_at("missing field `" + std::string(names[i]) + "`", start.mark()));
            }
        }
        return {};
    }

    // A text-keyed map: every entry goes to `on_entry(key, value)`.
    template <class OnEntry>
    YamlResult<void> read_map(Node node, OnEntry&& on_entry) {
        if (is_empty_plain(node)) return {};
        if (event(node).kind != EventKind::MappingStart) return std::unexpected(invalid_type(node, "a map"));
        std::size_t pos = node.at + 1;
        while (true) {
            if (pos >= events_.size()) return std::unexpected(end_of_events());
            if (events_[pos].kind == EventKind::MappingEnd) break;
            auto key = node_at(pos);
            if (!key) return std::unexpected(std::move(key.error()));
            if (event(*key).kind != EventKind::Scalar) return std::unexpected(invalid_type(*key, "a string"));
            pos = key->next;
            auto value = node_at(pos);
            if (!value) return std::unexpected(std::move(value.error()));
            path_.push_back(text(*key));
            auto done = on_entry(text(*key), *value);
            if (!done) return std::unexpected(std::move(done.error()));
            path_.pop_back();
            pos = value->next;
        }
        return {};
    }

    // The number of entries of a mapping, counted by skipping over them, so
    // that a large map is sized once.
    std::size_t count_entries(Node node) const {
        std::size_t count = 0;
        std::size_t pos = node.at + 1;
        while (pos < events_.size() && events_[pos].kind != EventKind::MappingEnd) {
            pos = after(pos);  // the key
            if (pos >= events_.size()) break;
            pos = after(pos);  // the value
            ++count;
        }
        return count;
    }

    // ---- records -----------------------------------------------------------

    YamlResult<void> read_reader(Node node, ReaderConfig& out) {
        return read_struct(node, "struct ReaderConfig", kReaderNames, 3,
                           [&](std::size_t index, Node value) -> YamlResult<void> {
                               return std::visit(
                                   Overloaded{
                                       [&](std::string ReaderConfig::*m) { return read_text(value, out.*m); },
                                       [&](auto m) { return read_optional(value, out.*m); },
                                   },
                                   kReaderFields[index].member);
                           });
    }

    // An optional field of a reader or of a lookup-form server section.
    template <class T>
    YamlResult<void> read_optional(Node value, std::optional<T>& out, std::string_view type = {}) {
        auto null = is_null(value);
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
            out.reset();
            return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!out) out.emplace();
            return read_text(value, *out);
        } else if constexpr (std::is_same_v<T, bool>) {
            auto b = read_bool(value);
            if (!b) return std::unexpected(std::move(b.error()));
            out = *b;
            return {};
        } else {
            auto n = read_number<T>(value, type);
            if (!n) return std::unexpected(std::move(n.error()));
            out = static_cast<T>(*n);
            return {};
        }
    }

    template <class T>
    YamlResult<std::uint64_t> read_number(Node value, std::string_view type) const {
        if constexpr (std::is_same_v<T, std::uint16_t>) {
            return read_unsigned(value, kU16Max, scalar::kU16);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return read_unsigned(value, kU32Max, scalar::kU32);
        } else {
            // 64-bit fields: a platform size has its own name and limit.
            return type == scalar::kUsize ? read_unsigned(value, kUsizeMax, scalar::kUsize)
                                          : read_unsigned(value, kU64Max, scalar::kU64);
        }
    }

    static std::string_view type_name(ServerType type) {
        return type == ServerType::Usize ? scalar::kUsize : scalar::kU64;
    }

    YamlResult<void> read_server(Node node, OptionAppConfig& out) {
        return read_struct(node, "struct OptionAppConfig", kServerNames, 0,
                           [&](std::size_t index, Node value) -> YamlResult<void> {
                               const ServerField& field = kServerFields[index];
                               return std::visit([&](auto m) { return read_optional(value, out.*m, type_name(field.type)); },
                                                 field.option);
                           });
    }

    YamlResult<void> read_server(Node node, AppConfig& out) {
        return read_struct(node, "struct AppConfig", kServerNames, kServerFieldCount,
                           [&](std::size_t index, Node value) -> YamlResult<void> {
                               const ServerField& field = kServerFields[index];
                               return std::visit(
                                   Overloaded{
                                       [&](std::string AppConfig::*m) { return read_text(value, out.*m); },
                                       [&](bool AppConfig::*m) -> YamlResult<void> {
                                           auto b = read_bool(value);
                                           if (!b) return std::unexpected(std::move(b.error()));
                                           out.*m = *b;
                                           return {};
                                       },
                                       [&](auto m) -> YamlResult<void> {
                                           using T = std::remove_reference_t<decltype(out.*m)>;
                                           auto n = read_number<T>(value, type_name(field.type));
                                           if (!n) return std::unexpected(std::move(n.error()));
                                           out.*m = static_cast<T>(*n);
                                           return {};
                                       },
                                   },
                                   field.app);
                           });
    }

    YamlResult<void> read_readers(Node node, ReaderMap& out) {
        if (!filter_ && event(node).kind == EventKind::MappingStart) out.reserve(count_entries(node));
        return read_map(node, [&](std::string_view id, Node value) -> YamlResult<void> {
            if (filter_ && id != filter_->reader) {
                // Still decoded, so that every reader must be valid, but into a
                // scratch record whose strings keep their capacity.
                return read_reader(value, scratch_);
            }
            ReaderConfig reader;
            auto done = read_reader(value, reader);
            if (!done) return done;
            out.insert_or_assign(std::string(id), std::move(reader));
            return {};
        });
    }

    template <class Section>
    YamlResult<void> read_section(Node node, Section& out) {
        constexpr std::string_view expected = std::is_same_v<Section, ManifestConfig>
                                                  ? std::string_view("struct ManifestConfig")
                                                  : std::string_view("struct OptionManifestConfig");
        return read_struct(node, expected, kSectionNames, 2, [&](std::size_t index, Node value) {
            return index == 0 ? read_server(value, out.server_config) : read_readers(value, out.readers_config);
        });
    }

    template <class Section>
    YamlResult<ManifestMap<Section>> read_document() {
        ManifestMap<Section> sections;
        if (events_.empty() && !list_.terminal_error) return sections;  // no document: an empty one
        auto root = node_at(0);
        if (!root) return std::unexpected(std::move(root.error()));
        auto done = read_map(*root, [&](std::string_view key, Node value) -> YamlResult<void> {
            Section section;
            auto read = read_section(value, section);
            if (!read) return read;
            if (filter_ && key != filter_->section) return {};
            sections.insert_or_assign(std::string(key), std::move(section));
            return {};
        });
        if (!done) return std::unexpected(std::move(done.error()));
        if (list_.terminal_error) return std::unexpected(*list_.terminal_error);
        if (list_.more_documents) {
            return std::unexpected(
                YamlError::plain("deserializing from YAML containing more than one document is not supported"));
        }
        return sections;
    }

private:
    const EventList& list_;
    const std::vector<Event>& events_;
    std::size_t jumps_ = 0;
    std::size_t jump_limit_;
    std::vector<std::string_view> path_;
    const ReaderFilter* filter_;
    ReaderConfig scratch_;
};

}  // namespace

template <class Section>
YamlResult<ManifestMap<Section>> parse_manifest_yaml(std::string_view text) {
    auto events = collect_events(text);
    if (!events) return std::unexpected(std::move(events.error()));
    Decoder decoder(*events);
    return decoder.read_document<Section>();
}

template YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view);
template YamlResult<ManifestMap<ManifestConfig>> parse_manifest_yaml(std::string_view);

YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view text, const ReaderFilter& filter) {
    auto events = collect_events(text);
    if (!events) return std::unexpected(std::move(events.error()));
    Decoder decoder(*events, &filter);
    return decoder.read_document<OptionManifestConfig>();
}

}  // namespace corvane
