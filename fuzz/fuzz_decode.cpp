// Decodes arbitrary bytes as a manifest, in the lookup form and in the update
// form, and checks what must hold whatever the input:
//   - decoding returns a value or an error, and the error has a text;
//   - where both forms decode, their readers are equal, and every server
//     setting the lookup form holds has the update form's value;
//   - every section the update form decodes is written back and reads back,
//     in both forms, as the same records;
//   - validating any decoded reader gives success or findings with a text;
//   - the checker's report agrees with decoding, and locates every reader
//     that the lookup form decodes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "schema/decoder.hpp"
#include "schema/manifest.hpp"
#include "schema/manifest_check.hpp"
#include "schema/validate.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto lookup = parse_manifest_yaml<OptionManifestConfig>(text);
    auto update = parse_manifest_yaml<ManifestConfig>(text);
    if (!lookup) fuzz::check_error_text(lookup.error());
    if (!update) fuzz::check_error_text(update.error());
    if (lookup) {
        for (const auto& [key, section] : *lookup) {
            for (const auto& [id, reader] : section.readers_config) {
                if (auto valid = validate(reader); !valid) fuzz::check_error_text(valid.error());
            }
        }
    }

    const CheckReport report = check_manifest_text(text);
    const OptionManifestConfig* used = lookup ? lookup->find(kManifestKey) : nullptr;
    FUZZ_CHECK(report.lookup_error.has_value() == (used == nullptr), "the checker and the lookup form disagree");
    FUZZ_CHECK(report.update_error.has_value() == (!update || update->find(kManifestKey) == nullptr),
               "the checker and the update form disagree");
    if (used != nullptr) {
        FUZZ_CHECK(report.readers.size() == used->readers_config.size(), "the checker lost a reader");
        for (const auto& reader : report.readers) {
            FUZZ_CHECK(reader.mark.has_value(), "the checker found no place for a decoded reader");
        }
    }
    if (!update) return 0;

    if (lookup) {
        FUZZ_CHECK(lookup->size() == update->size(), "the two forms found different top-level keys");
        for (const auto& [key, section] : *update) {
            const OptionManifestConfig* other = lookup->find(key);
            FUZZ_CHECK(other != nullptr, "a top-level key of the update form is missing in the lookup form");
            FUZZ_CHECK(fuzz::same_readers(other->readers_config, section.readers_config),
                       "the two forms decoded different readers");
            FUZZ_CHECK(fuzz::lookup_agrees(other->server_config, section.server_config),
                       "the lookup form holds a server setting the update form decoded differently");
        }
    }
    for (const auto& [key, section] : *update) fuzz::check_round_trip(key, section);
    return 0;
}
