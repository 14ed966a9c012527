// The deployment's rules on a reader's device and multi-GPU settings.
#pragma once

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// Applies every rule and fails once with all findings, in rule order.
Result<void> validate(const ReaderConfig& reader);

}  // namespace corvane
