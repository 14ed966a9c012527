#include "schema/validate.hpp"

#include <cstdint>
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

}  // namespace corvane
