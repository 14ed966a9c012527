// Decoding the collected events of a manifest onto its records.
#pragma once

#include <string_view>

#include "errors/config_error.hpp"
#include "schema/events.hpp"
#include "schema/node_reader.hpp"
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

// The same decoding of events already collected from a manifest's text.
template <class Section>
YamlResult<ManifestMap<Section>> decode_manifest(const EventList& events);

extern template YamlResult<ManifestMap<ManifestConfig>> decode_manifest(const EventList&);
extern template YamlResult<ManifestMap<OptionManifestConfig>> decode_manifest(const EventList&);

// Which parts of a lookup-form decoding to keep: one section, and in it one
// reader. Everything else is decoded all the same (and so must be valid),
// then dropped.
struct ReaderFilter {
    std::string_view section;
    std::string_view reader;
};

YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view text, const ReaderFilter& filter);

// A reader as a check met it.
struct DecodedReader {
    std::string section;  // the top-level key of its section
    std::string id;
    ReaderConfig reader;
    std::size_t key;    // the event where its id stands
    std::size_t value;  // the event where its mapping starts
    bool decoded;       // without a failure (else `reader` is partial)
    // The fields whose value failed to decode, is missing or is written
    // twice, one bit each in table order: what the partial record holds for
    // them means nothing.
    FieldMask failed = 0;
};

// Decodes the collected events as an update does (every server setting
// required), going on past each failure: every failure goes to `sink`, every
// reader to the result, in the file's order.
std::vector<DecodedReader> check_decode(const EventList& list, DecodeSink& sink);

}  // namespace corvane
