// Writing a manifest back as YAML text through libyaml's emitter.
#pragma once

#include <string>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// Who writes the text. Any lets a direct writer produce the emitter's bytes
// for the documents it is sure of, and the emitter write the others; Emitter
// asks libyaml's emitter for every document.
enum class WriterSource : unsigned char { Any, Emitter };

// The YAML text of the one-entry document {key: section}.
YamlResult<std::string> write_manifest_yaml(std::string_view key, const ManifestConfig& section,
                                            WriterSource source = WriterSource::Any);

// Whether write_manifest_yaml tries the direct writer first: on unless
// switched off with set_direct_writer_enabled, as the project's own tests
// and benchmarks do to hold it to libyaml's emitter.
bool direct_writer_enabled();
void set_direct_writer_enabled(bool enabled);

}  // namespace corvane
