// The records of a manifest and the one field table of each.
//
// Every layer that touches fields (the decoder, the writer, the manifest
// check, the Python getters, the keyword constructor, the dictionary export
// and the command-line tool) walks these tables: what a field is and means is
// said in its row, and its member in the record beside it.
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

// True when the integer width a table row names fits its member `m`, and a row
// of any other type names none.
template <class Member>
constexpr bool width_fits(Member, const scalar::IntWidth& width) {
    using T = typename ValueType<typename MemberType<Member>::type>::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return width.max != 0 && width.max <= std::numeric_limits<T>::max();
    } else {
        return width.max == 0;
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

// A manifest maps keys to sections; the one under this key is used. Its
// description, and the message when a manifest has none.
inline constexpr std::string_view kSectionDescription = "The deployment: its server section and its readers.";
inline constexpr std::string_view kNoManifestSection = "No corvane key found in manifest";

// One field of a manifest section.
struct SectionField {
    std::string_view name;
    std::string_view description;
    bool required = true;
};

// The server section, then the readers; a section must have both.
inline constexpr auto kSectionFields = std::to_array<SectionField>({
    {.name = "server_config", .description = "The server section: every setting is required for an update."},
    {.name = "readers_config", .description = "The readers, by reader id."},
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

// One reader field: everything the decoder, the writer, the Python layer and
// the command-line tool need to know about it.
struct ReaderField {
    std::string_view name;  // the manifest key and the Python attribute
    std::string_view description;  // what it means, for the tool's JSON Schema and the README
    ReaderMember member;
    scalar::IntWidth width = {};  // integer fields: the width and its name in messages
    bool required = false;      // the manifest must give it
    bool keyword = false;       // ReaderConfig(**kwargs) sets it
    bool none_unsets = false;   // a keyword value None leaves it unset
    bool exported = true;       // dict_without_optionals() holds it when set
    bool zero_or_one = false;   // an integer used as a switch: 1 or 0, no other value means anything
};

// Declaration order: the order of the writer. The required texts come first.
inline constexpr auto kReaderFields = std::to_array<ReaderField>({
    {.name = "model_name",
     .description = "The model the reader serves.",
     .member = &ReaderConfig::model_name, .required = true, .keyword = true},
    {.name = "device",
     .description = "Where the model runs: cpu or cuda for a local model, api for a model served through an API.",
     .member = &ReaderConfig::device, .required = true, .keyword = true},
    {.name = "consumer_group",
     .description = "The consumer group the reader takes its requests in.",
     .member = &ReaderConfig::consumer_group, .required = true, .keyword = true},
    {.name = "redis_host",
     .description = "The Redis host through which the reader reaches the deployment.",
     .member = &ReaderConfig::redis_host},
    {.name = "internal_gateway_ip",
     .description = "The address of the deployment's internal gateway.",
     .member = &ReaderConfig::internal_gateway_ip},
    {.name = "access_token",
     .description = "The token the reader presents to the services it calls.",
     .member = &ReaderConfig::access_token},
    {.name = "log_level",
     .description = "The reader's log level, such as INFO or DEBUG.",
     .member = &ReaderConfig::log_level, .keyword = true},
    {.name = "backend",
     .description = "The inference backend that runs the model.",
     .member = &ReaderConfig::backend},
    // The device list is never exported.
    {.name = "cuda_visible_devices",
     .description = "The GPUs the reader may use: indexes separated by commas, such as '0,1'.",
     .member = &ReaderConfig::cuda_visible_devices, .keyword = true, .none_unsets = true, .exported = false},
    {.name = "max_batch_size",
     .description = "The most requests served in one batch.",
     .member = &ReaderConfig::max_batch_size, .width = scalar::kU64, .keyword = true, .none_unsets = true},
    {.name = "batch_duration_millis",
     .description = "How long a batch collects requests, in milliseconds.",
     .member = &ReaderConfig::batch_duration_millis, .width = scalar::kU64},
    {.name = "tensor_parallel",
     .description = "How many GPUs one model is split across: 1 or an even number, not on cpu, "
                    "and no more than the devices in cuda_visible_devices.",
     .member = &ReaderConfig::tensor_parallel, .width = scalar::kU32, .keyword = true, .none_unsets = true},
    {.name = "quant_type",
     .description = "The quantization of the model's weights.",
     .member = &ReaderConfig::quant_type},
    {.name = "max_sequence_length",
     .description = "The longest sequence, in tokens, that the model takes.",
     .member = &ReaderConfig::max_sequence_length, .width = scalar::kU32, .keyword = true, .none_unsets = true},
    {.name = "nvlink_unavailable",
     .description = "1 when the GPUs have no NVLink between them, 0 otherwise (a number, not a boolean).",
     .member = &ReaderConfig::nvlink_unavailable, .width = scalar::kU32, .zero_or_one = true},
    {.name = "disable_static",
     .description = "1 to turn static mode off, 0 otherwise (a number, not a boolean).",
     .member = &ReaderConfig::disable_static, .width = scalar::kU32, .zero_or_one = true},
    {.name = "disable_cuda_graph",
     .description = "1 to run without CUDA graphs, 0 otherwise (a number, not a boolean).",
     .member = &ReaderConfig::disable_cuda_graph, .width = scalar::kU32, .zero_or_one = true},
    {.name = "cuda_graph_cache_capacity",
     .description = "How many CUDA graphs are kept.",
     .member = &ReaderConfig::cuda_graph_cache_capacity, .width = scalar::kU32},
    {.name = "disable_paged_attention",
     .description = "1 to run without paged attention, 0 otherwise (a number, not a boolean).",
     .member = &ReaderConfig::disable_paged_attention, .width = scalar::kU32, .zero_or_one = true},
    {.name = "page_cache_size",
     .description = "The size of the page cache, as text (such as '4096').",
     .member = &ReaderConfig::page_cache_size},
});
inline constexpr std::size_t kReaderFieldCount = kReaderFields.size();

static_assert(std::ranges::all_of(kReaderFields, [](const ReaderField& field) {
    // A keyword that None unsets sets an optional field.
    const bool none_fits = !field.none_unsets || (field.keyword && !field.required);
    return none_fits && !field.description.empty() && std::visit([&](auto m) { return width_fits(m, field.width); }, field.member);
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

// Whether two maps hold the same keys with equal values, in whatever order.
template <class T>
bool same_entries(const OrderedMap<T>& a, const OrderedMap<T>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const T* other = b.find(key);
        if (other == nullptr || !(*other == value)) return false;
    }
    return true;
}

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
    std::string_view description;  // what it means, for the tool's JSON Schema and the README
    AppMember app;
    OptionAppMember option;
    scalar::IntWidth width = {};  // integer settings: the width and its name in messages
};

// In the update form's declaration order: the order of its missing-field test
// and of the writer.
inline constexpr auto kServerFields = std::to_array<ServerField>({
    {.name = "echo",
     .description = "Whether the server echoes what it receives.",
     .app = &AppConfig::echo,
     .option = &OptionAppConfig::echo},
    {.name = "port",
     .description = "The port of the serving API.",
     .app = &AppConfig::port,
     .option = &OptionAppConfig::port,
     .width = scalar::kU16},
    {.name = "enable_metrics",
     .description = "Whether the server publishes metrics.",
     .app = &AppConfig::enable_metrics,
     .option = &OptionAppConfig::enable_metrics},
    {.name = "heartbeat_check_interval",
     .description = "The interval between two heartbeat checks.",
     .app = &AppConfig::heartbeat_check_interval,
     .option = &OptionAppConfig::heartbeat_check_interval,
     .width = scalar::kU64},
    {.name = "management_port",
     .description = "The port of the management API.",
     .app = &AppConfig::management_port,
     .option = &OptionAppConfig::management_port,
     .width = scalar::kU16},
    {.name = "vertex_port",
     .description = "The port of the Vertex AI-compatible API.",
     .app = &AppConfig::vertex_port,
     .option = &OptionAppConfig::vertex_port,
     .width = scalar::kU16},
    {.name = "openai_port",
     .description = "The port of the OpenAI-compatible API.",
     .app = &AppConfig::openai_port,
     .option = &OptionAppConfig::openai_port,
     .width = scalar::kU16},
    {.name = "snowflake_port",
     .description = "The port of the Snowflake-compatible API.",
     .app = &AppConfig::snowflake_port,
     .option = &OptionAppConfig::snowflake_port,
     .width = scalar::kU16},
    {.name = "internal_port",
     .description = "The port on which the deployment's own services reach the server.",
     .app = &AppConfig::internal_port,
     .option = &OptionAppConfig::internal_port,
     .width = scalar::kU16},
    {.name = "repository_path",
     .description = "The directory of the model repository.",
     .app = &AppConfig::repository_path,
     .option = &OptionAppConfig::repository_path},
    {.name = "body_size_limit_bytes",
     .description = "The largest request body accepted, in bytes.",
     .app = &AppConfig::body_size_limit_bytes,
     .option = &OptionAppConfig::body_size_limit_bytes,
     .width = scalar::kUsize},
    {.name = "allow_remote_images",
     .description = "Whether a request may name an image by a remote address.",
     .app = &AppConfig::allow_remote_images,
     .option = &OptionAppConfig::allow_remote_images},

});
inline constexpr std::size_t kServerFieldCount = kServerFields.size();
static_assert(std::ranges::all_of(kServerFields, [](const ServerField& field) {
    return !field.description.empty() && std::visit([&](auto m) { return width_fits(m, field.width); }, field.app) &&
           std::visit([&](auto m) { return width_fits(m, field.width); }, field.option);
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
