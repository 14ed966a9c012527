#include "schema/validate.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

namespace {

bool is_local_device(std::string_view device) { return device == kCpu || device == kCuda; }

// An optional '+' and decimal digits (leading zeros allowed), at most
// kLargestDeviceNumber.
bool is_device_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return false;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kLargestDeviceNumber) return false;
    }
    return true;
}

// Pieces between commas; empty pieces count.
std::uint64_t piece_count(std::string_view devices) {
    std::uint64_t count = 1;
    for (char c : devices) count += c == ',';
    return count;
}

bool all_device_numbers(std::string_view devices) {
    while (true) {
        const std::size_t comma = devices.find(',');
        if (!is_device_number(devices.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        devices.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view rule_name(Rule rule) {
    switch (rule) {
        case Rule::TensorParallelOnCpu: return "tensor_parallel_cpu";
        case Rule::Device: return "device";
        case Rule::TensorParallelDevices: return "tensor_parallel_devices";
        case Rule::TensorParallelValue: return "tensor_parallel_value";
        case Rule::CudaVisibleDevices: return "cuda_visible_devices";
    }
    return "device";
}

std::span<const std::string_view> fields_read(Rule rule) {
    static constexpr std::array<std::string_view, 2> kDeviceAndTensorParallel = {"device", "tensor_parallel"};
    static constexpr std::array<std::string_view, 1> kDevice = {"device"};
    static constexpr std::array<std::string_view, 2> kDevicesAndTensorParallel = {"cuda_visible_devices",
                                                                                  "tensor_parallel"};
    static constexpr std::array<std::string_view, 1> kTensorParallel = {"tensor_parallel"};
    static constexpr std::array<std::string_view, 1> kDevices = {"cuda_visible_devices"};
    switch (rule) {
        case Rule::TensorParallelOnCpu: return kDeviceAndTensorParallel;
        case Rule::Device: return kDevice;
        case Rule::TensorParallelDevices: return kDevicesAndTensorParallel;
        case Rule::TensorParallelValue: return kTensorParallel;
        case Rule::CudaVisibleDevices: return kDevices;
    }
    return kDeviceAndTensorParallel;
}

std::vector<BrokenRule> broken_rules(const ReaderConfig& reader) {
    std::vector<BrokenRule> broken;
    const auto& tp = reader.tensor_parallel;
    const auto& devices = reader.cuda_visible_devices;

    if (reader.device == kCpu && tp) {
        broken.push_back({Rule::TensorParallelOnCpu, "tensor_parallel", "tensor_parallel is not supported on cpu"});
    }
    if (!is_local_device(reader.device) && reader.device != kApi) broken.push_back({Rule::Device, "device", kDeviceRule});
    if (devices && tp && piece_count(*devices) < *tp) {
        broken.push_back({Rule::TensorParallelDevices, "tensor_parallel",
                          "If providing cuda_visible_devices, tensor_parallel cannot be larger than the number of "
                          "devices provided"});
    }
    if (tp && *tp >= 2 && *tp % 2 == 1) {
        broken.push_back({Rule::TensorParallelValue, "tensor_parallel", "tensor_parallel must be 1 or even, if specified."});
    } else if (tp && *tp == 0) {
        broken.push_back(
            {Rule::TensorParallelValue, "tensor_parallel", "tensor_parallel must be at least 1, if specified."});
    }
    if (devices && !all_device_numbers(*devices)) {
        broken.push_back({Rule::CudaVisibleDevices, "cuda_visible_devices",
                          "cuda_visible_devices must be a comma separated string of integers like '0,1'"});
    }
    return broken;
}

Result<void> validate(const ReaderConfig& reader) {
    const auto broken = broken_rules(reader);
    if (broken.empty()) return {};
    std::vector<ValidationError> findings;
    findings.reserve(broken.size());
    for (const auto& rule : broken) {
        findings.push_back(
            {Where::of_field(std::string(rule.field)), ErrorType::invalid(std::string(rule.message))});
    }
    return std::unexpected(ConfigError::validation(std::move(findings)));
}

std::optional<std::string_view> check_model_name(const ReaderConfig& reader) {
    if (reader.model_name.empty()) return "model_name cannot be empty";
    return std::nullopt;
}

std::optional<std::string_view> check_constructed(const ReaderConfig& reader) {
    if (auto refused = check_model_name(reader)) return refused;
    if (!is_local_device(reader.device)) return "device must be either 'cpu' or 'cuda'";
    return std::nullopt;
}

namespace rule_schema {

namespace {

// A JSON string of a text without control characters.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The rule "if `when`, then `then`", as an entry of allOf.
std::string rule(std::string_view description, std::string_view when, std::string_view then) {
    return "{\"description\": " + json_text(description) + ", \"if\": " + std::string(when) + ", \"then\": " +
           std::string(then) + "}";
}

// A regular expression of the decimal numbers 0..maximum as is_device_number
// reads them: digits, leading zeros allowed, after an optional '+'. Those
// with fewer digits than the maximum, then for each digit of the maximum
// those that share its digits before and are smaller there.
std::string device_number_pattern(std::uint64_t maximum) {
    const std::string digits = std::to_string(maximum);
    std::string alternatives = "[0-9]{1," + std::to_string(digits.size() - 1) + "}";
    for (std::size_t at = 0; at < digits.size(); ++at) {
        const std::size_t tail = digits.size() - at - 1;
        const char digit = digits[at];
        if (tail == 0) {
            alternatives += "|" + digits.substr(0, at) + "[0-" + digit + "]";
        } else if (digit != '0') {
            alternatives += "|" + digits.substr(0, at) +
                            (digit == '1' ? std::string("0") : std::string("[0-") + static_cast<char>(digit - 1) + "]") +
                            "[0-9]{" + std::to_string(tail) + "}";
        }
    }
    return "\\+?0*(?:" + alternatives + ")";
}

}  // namespace

std::string device() {
    std::string names;
    for (std::string_view name : kDevices) names += (names.empty() ? "" : ", ") + json_text(name);
    return "{\"properties\": {\"device\": {\"enum\": [" + names + "]}}}";
}

std::string tensor_parallel_on_cpu() {
    return "{\"allOf\": [" +
           rule("tensor_parallel is not supported on cpu",
                "{\"required\": [\"device\"], \"properties\": {\"device\": {\"const\": " + json_text(kCpu) + "}}}",
                "{\"properties\": {\"tensor_parallel\": {\"type\": \"null\"}}}") +
           "]}";
}

std::string tensor_parallel_value() {
    return "{\"allOf\": [" +
           rule("tensor_parallel must be at least 1",
                R"({"required": ["tensor_parallel"], "properties": {"tensor_parallel": {"type": "integer"}}})",
                R"({"properties": {"tensor_parallel": {"minimum": 1}}})") +
           ", " +
           rule("tensor_parallel must be 1 or even",
                R"({"required": ["tensor_parallel"], "properties": {"tensor_parallel": {"type": "integer", "minimum": 2}}})",
                R"({"properties": {"tensor_parallel": {"multipleOf": 2}}})") +
           "]}";
}

std::string cuda_visible_devices() {
    const std::string number = device_number_pattern(kLargestDeviceNumber);
    // A plain number is its digits: one device.
    return "{\"properties\": {\"cuda_visible_devices\": {\"anyOf\": [{\"type\": \"string\", \"pattern\": " +
           json_text("^" + number + "(?:," + number + ")*$") +
           "}, {\"type\": \"integer\", \"minimum\": 0, \"maximum\": " + std::to_string(kLargestDeviceNumber) +
           "}, {\"type\": \"null\"}]}}}";
}

// The keyword constructor and the edits refuse an empty model name (a
// warning of the check, which --strict makes an error).
std::string model_name() { return R"({"properties": {"model_name": {"minLength": 1}}})"; }

}  // namespace rule_schema

}  // namespace corvane
