// Writing a manifest back as YAML text through libyaml's emitter.
#pragma once

#include <string>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// The YAML text of the one-entry document {key: section}.
YamlResult<std::string> write_manifest_yaml(std::string_view key, const ManifestConfig& section);

// The style the writer gives a text scalar so that it reads back as the same text.
enum class TextStyle { Any, SingleQuoted, Literal };
TextStyle text_style(std::string_view text);

}  // namespace corvane
