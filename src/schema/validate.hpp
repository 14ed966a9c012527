// The deployment's rules on a reader's device and multi-GPU settings.
#pragma once

#include <string_view>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// The device rule's message, which the command-line tool's help repeats.
inline constexpr std::string_view kDeviceRule =
    "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models";

// Applies every rule and fails once with all findings, in rule order.
Result<void> validate(const ReaderConfig& reader);

}  // namespace corvane
