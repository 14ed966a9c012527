// The records of a manifest and the one field table of each.
//
// Every layer that touches fields (the decoder, both writers, the Python
// getters, the keyword constructor and the dictionary export) walks these
// tables, so a field is declared in exactly one place: its row.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "schema/scalar.hpp"

namespace corvane {

// The type a member pointer points to, and the value type of an optional.
template <class M>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
    using type = T;
};
template <class T>
struct ValueType {
    using type = T;
};
template <class T>
struct ValueType<std::optional<T>> {
    using type = T;
};

// True when the integer kind a table row names fits its member `m`, and a row
// of any other type names none.
template <class Member>
constexpr bool kind_fits(Member, const scalar::IntKind& kind) {
    using T = typename ValueType<typename MemberType<Member>::type>::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return kind.max != 0 && kind.max <= std::numeric_limits<T>::max();
    } else {
        return kind.max == 0;
    }
}

// The kind of value a field holds, as the command-line tool and the JSON
// Schema name it: "boolean", "integer" or "text".
template <class Member>
constexpr std::string_view value_kind_of(Member) {
    using T = typename ValueType<typename MemberType<Member>::type>::type;
    if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "integer";
    } else {
        return "text";
    }
}

// ---- a manifest section -----------------------------------------------------

// A manifest maps keys to sections; the one under the manifest key is used.
// The message when a manifest has none.
inline constexpr std::string_view kNoManifestSection = "No corvane key found in manifest";

// One field of a manifest section.
struct SectionField {
    std::string_view name;
    bool required = true;
};

// The server section, then the readers; a section must have both.
inline constexpr auto kSectionFields = std::to_array<SectionField>({
    {.name = "server_config"},
    {.name = "readers_config"},
});
inline constexpr std::string_view kServerSectionKey = kSectionFields[0].name;
inline constexpr std::string_view kReadersSectionKey = kSectionFields[1].name;

// ---- a reader ---------------------------------------------------------------

struct ReaderConfig {
    std::string model_name;
    std::string device;
    std::string consumer_group;
    std::optional<std::string> redis_host;
    std::optional<std::string> internal_gateway_ip;
    std::optional<std::string> access_token;
    std::optional<std::string> log_level;
    std::optional<std::string> backend;
    std::optional<std::string> cuda_visible_devices;
    std::optional<std::uint64_t> max_batch_size;
    std::optional<std::uint64_t> batch_duration_millis;
    std::optional<std::uint32_t> tensor_parallel;
    std::optional<std::string> quant_type;
    std::optional<std::uint32_t> max_sequence_length;
    std::optional<std::uint32_t> nvlink_unavailable;
    std::optional<std::uint32_t> disable_static;
    std::optional<std::uint32_t> disable_cuda_graph;
    std::optional<std::uint32_t> cuda_graph_cache_capacity;
    std::optional<std::uint32_t> disable_paged_attention;
    std::optional<std::string> page_cache_size;

    bool operator==(const ReaderConfig&) const = default;
};

using ReaderMember = std::variant<std::string ReaderConfig::*, std::optional<std::string> ReaderConfig::*,
                                  std::optional<std::uint64_t> ReaderConfig::*,
                                  std::optional<std::uint32_t> ReaderConfig::*>;

// One reader field: everything the decoder, the writers and the Python layer
// need to know about it.
struct ReaderField {
    std::string_view name;  // the manifest key and the Python attribute
    ReaderMember member;
    scalar::IntKind kind = {};  // integer fields: the width and its name in messages
    bool required = false;      // the manifest must give it
    bool keyword = false;       // ReaderConfig(**kwargs) sets it
    bool none_unsets = false;   // a keyword value None leaves it unset
    bool exported = true;       // dict_without_optionals() holds it when set
};

// Declaration order: the order of both writers. The required texts come first.
inline constexpr auto kReaderFields = std::to_array<ReaderField>({
    {.name = "model_name", .member = &ReaderConfig::model_name, .required = true, .keyword = true},
    {.name = "device", .member = &ReaderConfig::device, .required = true, .keyword = true},
    {.name = "consumer_group", .member = &ReaderConfig::consumer_group, .required = true, .keyword = true},
    {.name = "redis_host", .member = &ReaderConfig::redis_host},
    {.name = "internal_gateway_ip", .member = &ReaderConfig::internal_gateway_ip},
    {.name = "access_token", .member = &ReaderConfig::access_token},
    {.name = "log_level", .member = &ReaderConfig::log_level, .keyword = true},
    {.name = "backend", .member = &ReaderConfig::backend},
    // The device list is never exported.
    {.name = "cuda_visible_devices", .member = &ReaderConfig::cuda_visible_devices, .keyword = true,
     .none_unsets = true, .exported = false},
    {.name = "max_batch_size", .member = &ReaderConfig::max_batch_size, .kind = scalar::kU64, .keyword = true,
     .none_unsets = true},
    {.name = "batch_duration_millis", .member = &ReaderConfig::batch_duration_millis, .kind = scalar::kU64},
    {.name = "tensor_parallel", .member = &ReaderConfig::tensor_parallel, .kind = scalar::kU32, .keyword = true,
     .none_unsets = true},
    {.name = "quant_type", .member = &ReaderConfig::quant_type},
    {.name = "max_sequence_length", .member = &ReaderConfig::max_sequence_length, .kind = scalar::kU32,
     .keyword = true, .none_unsets = true},
    {.name = "nvlink_unavailable", .member = &ReaderConfig::nvlink_unavailable, .kind = scalar::kU32},
    {.name = "disable_static", .member = &ReaderConfig::disable_static, .kind = scalar::kU32},
    {.name = "disable_cuda_graph", .member = &ReaderConfig::disable_cuda_graph, .kind = scalar::kU32},
    {.name = "cuda_graph_cache_capacity", .member = &ReaderConfig::cuda_graph_cache_capacity, .kind = scalar::kU32},
    {.name = "disable_paged_attention", .member = &ReaderConfig::disable_paged_attention, .kind = scalar::kU32},
    {.name = "page_cache_size", .member = &ReaderConfig::page_cache_size},
});
inline constexpr std::size_t kReaderFieldCount = kReaderFields.size();

static_assert(std::ranges::all_of(kReaderFields, [](const ReaderField& field) {
    // A keyword that None unsets sets an optional field.
    const bool none_fits = !field.none_unsets || (field.keyword && !field.required);
    return none_fits && std::visit([&](auto m) { return kind_fits(m, field.kind); }, field.member);
}));

// A map that keeps its keys in first-insertion order; a repeated key replaces
// the value in place. Readers keep the order of the manifest when it is
// rewritten, and a new reader comes last.
template <class T>
class OrderedMap {
public:
    using Entry = std::pair<std::string, T>;

    void insert_or_assign(std::string key, T value) {
        if (T* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }

    void reserve(std::size_t count) {
        entries_.reserve(count);
        index_.reserve(count);
    }

    T* find(std::string_view key) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const T* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

using ReaderMap = OrderedMap<ReaderConfig>;

// The server section. Update form: every setting required.
struct AppConfig {
    bool echo = false;
    std::uint16_t port = 0;
    bool enable_metrics = false;
    std::uint64_t heartbeat_check_interval = 0;
    std::uint16_t management_port = 0;
    std::uint16_t vertex_port = 0;
    std::uint16_t openai_port = 0;
    std::uint16_t snowflake_port = 0;
    std::uint16_t internal_port = 0;
    std::string repository_path;
    std::uint64_t body_size_limit_bytes = 0;  // a platform size; checked against SIZE_MAX
    bool allow_remote_images = false;

    bool operator==(const AppConfig&) const = default;
};

// The server section in lookup form: every setting optional. `Option` marks
// the records of the lookup form, the lenient decoding a lookup uses. The
// members stand in the table's order.
struct OptionAppConfig {
    std::optional<bool> echo;
    std::optional<std::uint16_t> port;
    std::optional<bool> enable_metrics;
    std::optional<std::uint64_t> heartbeat_check_interval;
    std::optional<std::uint16_t> management_port;
    std::optional<std::uint16_t> vertex_port;
    std::optional<std::uint16_t> openai_port;
    std::optional<std::uint16_t> snowflake_port;
    std::optional<std::uint16_t> internal_port;
    std::optional<std::string> repository_path;
    std::optional<std::uint64_t> body_size_limit_bytes;
    std::optional<bool> allow_remote_images;

    bool operator==(const OptionAppConfig&) const = default;
};

using AppMember = std::variant<bool AppConfig::*, std::uint16_t AppConfig::*, std::uint64_t AppConfig::*,
                               std::string AppConfig::*>;
using OptionAppMember =
    std::variant<std::optional<bool> OptionAppConfig::*, std::optional<std::uint16_t> OptionAppConfig::*,
                 std::optional<std::uint64_t> OptionAppConfig::*, std::optional<std::string> OptionAppConfig::*>;

// One server setting, with its member in either form.
struct ServerField {
    std::string_view name;
    AppMember app;
    OptionAppMember option;
    scalar::IntKind kind = {};  // integer settings: the width and its name in messages
};

// In the update form's declaration order: the order of its missing-field test
// and of the writer.
inline constexpr auto kServerFields = std::to_array<ServerField>({
    {"echo", &AppConfig::echo, &OptionAppConfig::echo},
    {"port", &AppConfig::port, &OptionAppConfig::port, scalar::kU16},
    {"enable_metrics", &AppConfig::enable_metrics, &OptionAppConfig::enable_metrics},
    {"heartbeat_check_interval", &AppConfig::heartbeat_check_interval, &OptionAppConfig::heartbeat_check_interval,
     scalar::kU64},
    {"management_port", &AppConfig::management_port, &OptionAppConfig::management_port, scalar::kU16},
    {"vertex_port", &AppConfig::vertex_port, &OptionAppConfig::vertex_port, scalar::kU16},
    {"openai_port", &AppConfig::openai_port, &OptionAppConfig::openai_port, scalar::kU16},
    {"snowflake_port", &AppConfig::snowflake_port, &OptionAppConfig::snowflake_port, scalar::kU16},
    {"internal_port", &AppConfig::internal_port, &OptionAppConfig::internal_port, scalar::kU16},
    {"repository_path", &AppConfig::repository_path, &OptionAppConfig::repository_path},
    {"body_size_limit_bytes", &AppConfig::body_size_limit_bytes, &OptionAppConfig::body_size_limit_bytes,
     scalar::kUsize},
    {"allow_remote_images", &AppConfig::allow_remote_images, &OptionAppConfig::allow_remote_images},
});
inline constexpr std::size_t kServerFieldCount = kServerFields.size();
static_assert(std::ranges::all_of(kServerFields, [](const ServerField& field) {
    return std::visit([&](auto m) { return kind_fits(m, field.kind); }, field.app) &&
           std::visit([&](auto m) { return kind_fits(m, field.kind); }, field.option);
}));

// A manifest section, lookup form.
struct OptionManifestConfig {
    OptionAppConfig server_config;
    ReaderMap readers_config;
};

// A manifest section, update form.
struct ManifestConfig {
    AppConfig server_config;
    ReaderMap readers_config;
};

}  // namespace corvane
