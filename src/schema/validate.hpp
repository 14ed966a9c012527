// The deployment's rules on a reader's device and multi-GPU settings.
#pragma once

#include <optional>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// The device rule's message, which the command-line tool's help repeats.
inline constexpr std::string_view kDeviceRule =
    "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models";

// The rule that a reader names its model, which the keyword constructor and
// the command-line tool's edits keep (validate does not): its message, or
// nothing.
std::optional<std::string_view> check_model_name(const ReaderConfig& reader);

// Applies every rule and fails once with all findings, in rule order.
Result<void> validate(const ReaderConfig& reader);

// The two checks of the keyword constructor, check_model_name and one that
// knows only the local devices (validate also accepts "api"): the message of
// the first that fails, or nothing. The Python layer raises it as a TypeError.
std::optional<std::string_view> check_constructed(const ReaderConfig& reader);

}  // namespace corvane
