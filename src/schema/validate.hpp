// The deployment's rules on a reader's device and multi-GPU settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// The devices a reader runs on: two local ones, and a model behind an API;
// tensor_parallel is not for the first.
inline constexpr std::string_view kCpu = "cpu";
inline constexpr std::string_view kCuda = "cuda";
inline constexpr std::string_view kApi = "api";
inline constexpr std::array<std::string_view, 3> kDevices = {kCpu, kCuda, kApi};
// The largest device number in cuda_visible_devices.
inline constexpr std::uint64_t kLargestDeviceNumber = UINT32_MAX;

// The device rule's message, which the command-line tool's help repeats.
inline constexpr std::string_view kDeviceRule =
    "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models";

// The rule that a reader names its model, which the keyword constructor and
// the command-line tool's edits keep (validate does not): its message, or
// nothing.
std::optional<std::string_view> check_model_name(const ReaderConfig& reader);

// The rules on a reader, for a check to name the one broken.
enum class Rule : std::uint8_t {
    TensorParallelOnCpu,
    Device,
    TensorParallelDevices,
    TensorParallelValue,
    CudaVisibleDevices,
};

// A rule's name, as the check's API calls it.
std::string_view rule_name(Rule rule);

// The fields a rule reads. A check that goes on past a value that fails to
// decode applies every rule but those that read the failed field.
std::span<const std::string_view> fields_read(Rule rule);

struct BrokenRule {
    Rule rule;
    std::string_view field;    // the field the finding is about
    std::string_view message;  // what is wrong, in the validation error's words
};

// The rules `reader` breaks, in rule order.
std::vector<BrokenRule> broken_rules(const ReaderConfig& reader);

// Applies every rule and fails once with all findings, in rule order.
Result<void> validate(const ReaderConfig& reader);

// The two checks of the keyword constructor, check_model_name and one that
// knows only the local devices (validate also accepts "api"): the message of
// the first that fails, or nothing. The Python layer raises it as a TypeError.
std::optional<std::string_view> check_constructed(const ReaderConfig& reader);

// The rules as JSON Schema says them, where it can: each a JSON object to
// merge into the schema of a reader (its "properties" merged field by field,
// its "allOf" appended). A schema cannot compare tensor_parallel with the
// number of devices listed, so that rule has none.
namespace rule_schema {
std::string device();
std::string tensor_parallel_on_cpu();
std::string tensor_parallel_value();
std::string cuda_visible_devices();
std::string model_name();
}  // namespace rule_schema

}  // namespace corvane
