// Checks shared by the fuzz targets. A failed check prints what failed and
// aborts, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "errors/config_error.hpp"
#include "schema/decoder.hpp"
#include "schema/records.hpp"
#include "schema/writer.hpp"

#define FUZZ_CHECK(condition, what)                                       \
    do {                                                                  \
        if (!(condition)) ::corvane::fuzz::fail(what, __FILE__, __LINE__); \
    } while (0)

namespace corvane::fuzz {

[[noreturn]] inline void fail(std::string_view what, const char* file, int line, std::string_view detail = {}) {
    std::fprintf(stderr, "\n== check failed at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
                 what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// An error's text is never empty.
inline void check_error_text(const YamlError& error) {
    FUZZ_CHECK(!error.text().empty(), "a YAML error without text");
    const ConfigError converted = from_yaml_error(YamlError(error));
    FUZZ_CHECK(converted.text().size() > error.text().size(), "a converted error lost its prefix");
}

inline void check_error_text(const ConfigError& error) {
    FUZZ_CHECK(!error.text().empty(), "an error without text");
}

inline bool same_readers(const ReaderMap& a, const ReaderMap& b) {
    if (a.size() != b.size()) return false;
    auto it = b.begin();
    for (const auto& [id, reader] : a) {
        if (id != it->first || !(reader == it->second)) return false;
        ++it;
    }
    return true;
}

// Every setting the lookup form holds equals the update form's.
inline bool lookup_agrees(const OptionAppConfig& lookup, const AppConfig& update) {
    for (const auto& field : kServerFields) {
        const bool agrees = std::visit(
            [&](auto option) {
                const auto& held = lookup.*option;
                if (!held) return true;
                return std::visit(
                    [&](auto app) {
                        using A = std::remove_cvref_t<decltype(update.*app)>;
                        using O = typename std::remove_cvref_t<decltype(held)>::value_type;
                        if constexpr (std::is_same_v<A, O>) {
                            return *held == update.*app;
                        } else {
                            return false;
                        }
                    },
                    field.app);
            },
            field.option);
        if (!agrees) return false;
    }
    return true;
}

// Every setting is held, with the update form's value.
inline bool lookup_holds_all(const OptionAppConfig& lookup, const AppConfig& update) {
    for (const auto& field : kServerFields) {
        const bool held = std::visit([&](auto option) { return (lookup.*option).has_value(); }, field.option);
        if (!held) return false;
    }
    return lookup_agrees(lookup, update);
}

// Writes {key: section} and reads it back in both forms: the same records.
inline void check_round_trip(const std::string& key, const ManifestConfig& section) {
    auto yaml = write_manifest_yaml(key, section);
    if (!yaml) fail("the writer failed", __FILE__, __LINE__, yaml.error().text());
    const std::string& text = *yaml;

    auto update = parse_manifest_yaml<ManifestConfig>(text);
    if (!update) fail("the written manifest does not decode in update form", __FILE__, __LINE__,
                      update.error().text() + "\n--- text:\n" + text);
    if (update->size() != 1 || update->find(key) == nullptr) {
        fail("the written manifest has other top-level keys", __FILE__, __LINE__, text);
    }
    const ManifestConfig& back = *update->find(key);
    if (!(back.server_config == section.server_config)) {
        fail("the server section reads back changed", __FILE__, __LINE__, text);
    }
    if (!same_readers(back.readers_config, section.readers_config)) {
        fail("the readers read back changed", __FILE__, __LINE__, text);
    }

    auto lookup = parse_manifest_yaml<OptionManifestConfig>(text);
    if (!lookup) fail("the written manifest does not decode in lookup form", __FILE__, __LINE__,
                      lookup.error().text() + "\n--- text:\n" + text);
    const OptionManifestConfig* found = lookup->find(key);
    if (lookup->size() != 1 || found == nullptr) {
        fail("the written manifest has other top-level keys (lookup form)", __FILE__, __LINE__, text);
    }
    if (!lookup_holds_all(found->server_config, section.server_config)) {
        fail("the server section reads back changed in lookup form", __FILE__, __LINE__, text);
    }
    if (!same_readers(found->readers_config, section.readers_config)) {
        fail("the readers read back changed in lookup form", __FILE__, __LINE__, text);
    }
}

}  // namespace corvane::fuzz
