// The records of a manifest and the one field table of each.
//
// Every layer that touches fields (the decoder, both writers, the Python
// getters and the keyword constructor) walks these tables, so a field is
// declared in exactly one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// Visits a field table's member pointers with one lambda per kind of field.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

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

struct ReaderField {
    std::string_view name;
    ReaderMember member;
};

inline constexpr std::size_t kReaderFieldCount = 20;
// Declaration order: the order of both writers. The three required texts come first.
inline constexpr std::array<ReaderField, kReaderFieldCount> kReaderFields = {{
    {"model_name", &ReaderConfig::model_name},
    {"device", &ReaderConfig::device},
    {"consumer_group", &ReaderConfig::consumer_group},
    {"redis_host", &ReaderConfig::redis_host},
    {"internal_gateway_ip", &ReaderConfig::internal_gateway_ip},
    {"access_token", &ReaderConfig::access_token},
    {"log_level", &ReaderConfig::log_level},
    {"backend", &ReaderConfig::backend},
    {"cuda_visible_devices", &ReaderConfig::cuda_visible_devices},
    {"max_batch_size", &ReaderConfig::max_batch_size},
    {"batch_duration_millis", &ReaderConfig::batch_duration_millis},
    {"tensor_parallel", &ReaderConfig::tensor_parallel},
    {"quant_type", &ReaderConfig::quant_type},
    {"max_sequence_length", &ReaderConfig::max_sequence_length},
    {"nvlink_unavailable", &ReaderConfig::nvlink_unavailable},
    {"disable_static", &ReaderConfig::disable_static},
    {"disable_cuda_graph", &ReaderConfig::disable_cuda_graph},
    {"cuda_graph_cache_capacity", &ReaderConfig::cuda_graph_cache_capacity},
    {"disable_paged_attention", &ReaderConfig::disable_paged_attention},
    {"page_cache_size", &ReaderConfig::page_cache_size},
}};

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

// The server section in lookup form: every setting optional.
struct OptionAppConfig {
    std::optional<bool> echo;
    std::optional<std::uint16_t> port;
    std::optional<bool> enable_metrics;
    std::optional<std::uint64_t> heartbeat_check_interval;
    std::optional<std::uint16_t> management_port;
    std::optional<std::uint16_t> vertex_port;
    std::optional<std::string> repository_path;
    std::optional<std::uint64_t> body_size_limit_bytes;
    std::optional<std::uint16_t> openai_port;
    std::optional<bool> allow_remote_images;
    std::optional<std::uint16_t> snowflake_port;
    std::optional<std::uint16_t> internal_port;

    bool operator==(const OptionAppConfig&) const = default;
};

enum class ServerType : std::uint8_t { Bool, U16, U64, Usize, Text };

using AppMember = std::variant<bool AppConfig::*, std::uint16_t AppConfig::*, std::uint64_t AppConfig::*,
                               std::string AppConfig::*>;
using OptionAppMember =
    std::variant<std::optional<bool> OptionAppConfig::*, std::optional<std::uint16_t> OptionAppConfig::*,
                 std::optional<std::uint64_t> OptionAppConfig::*, std::optional<std::string> OptionAppConfig::*>;

struct ServerField {
    std::string_view name;
    ServerType type;
    AppMember app;
    OptionAppMember option;
};

inline constexpr std::size_t kServerFieldCount = 12;
// In the update form's declaration order: the order of its missing-field test
// and of the writer.
inline constexpr std::array<ServerField, kServerFieldCount> kServerFields = {{
    {"echo", ServerType::Bool, &AppConfig::echo, &OptionAppConfig::echo},
    {"port", ServerType::U16, &AppConfig::port, &OptionAppConfig::port},
    {"enable_metrics", ServerType::Bool, &AppConfig::enable_metrics, &OptionAppConfig::enable_metrics},
    {"heartbeat_check_interval", ServerType::U64, &AppConfig::heartbeat_check_interval,
     &OptionAppConfig::heartbeat_check_interval},
    {"management_port", ServerType::U16, &AppConfig::management_port, &OptionAppConfig::management_port},
    {"vertex_port", ServerType::U16, &AppConfig::vertex_port, &OptionAppConfig::vertex_port},
    {"openai_port", ServerType::U16, &AppConfig::openai_port, &OptionAppConfig::openai_port},
    {"snowflake_port", ServerType::U16, &AppConfig::snowflake_port, &OptionAppConfig::snowflake_port},
    {"internal_port", ServerType::U16, &AppConfig::internal_port, &OptionAppConfig::internal_port},
    {"repository_path", ServerType::Text, &AppConfig::repository_path, &OptionAppConfig::repository_path},
    {"body_size_limit_bytes", ServerType::Usize, &AppConfig::body_size_limit_bytes,
     &OptionAppConfig::body_size_limit_bytes},
    {"allow_remote_images", ServerType::Bool, &AppConfig::allow_remote_images,
     &OptionAppConfig::allow_remote_images},
}};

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

// A JSON-like value: the record as the dictionary export sees it.
struct Value {
    using List = std::vector<Value>;
    using Map = std::vector<std::pair<std::string, Value>>;
    std::variant<std::monostate, bool, std::uint64_t, std::string, List, Map> data;
};

Value to_value_tree(const ReaderConfig& reader);

}  // namespace corvane
