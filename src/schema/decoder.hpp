// Decoding the collected events of a manifest onto its records.
#pragma once

#include <string_view>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

namespace corvane {

// The two decodings of the same layout: lenient server settings for a lookup,
// strict ones for an update.
template <class Section>
using ManifestMap = OrderedMap<Section>;

// Decodes manifest text into the map from top-level key to manifest section.
// `Section` is OptionManifestConfig (lookup form) or ManifestConfig (update form).
template <class Section>
YamlResult<ManifestMap<Section>> parse_manifest_yaml(std::string_view text);

extern template YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view);
extern template YamlResult<ManifestMap<ManifestConfig>> parse_manifest_yaml(std::string_view);

// Which parts of a lookup-form decoding to keep: one section, and in it one
// reader. Everything else is decoded all the same (and so must be valid),
// then dropped.
struct ReaderFilter {
    std::string_view section;
    std::string_view reader;
};

YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view text, const ReaderFilter& filter);

}  // namespace corvane
