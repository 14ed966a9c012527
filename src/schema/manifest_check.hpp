// The manifest check of the command-line tool: every problem of a manifest
// with its position, and the keys that decoding skips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"

namespace corvane {

// A failure of decoding, as a Python caller reads it, and where it points.
struct LocatedError {
    std::string text;
    std::optional<Mark> mark;
};

// Where a key that no record knows stands.
enum class KeyPlace : std::uint8_t { Section, Server, Reader };

struct UnknownKey {
    KeyPlace place;
    std::string owner;  // the section's top-level key, or the reader id
    std::string key;
    Mark mark;
};

struct CheckedReader {
    std::string id;
    std::optional<Mark> mark;               // where its id stands in the readers map
    std::optional<std::string> validation;  // the text of its validation failure
};

struct CheckReport {
    std::optional<LocatedError> lookup_error;  // decoding as a lookup does
    std::optional<LocatedError> update_error;  // decoding as an update does
    std::vector<CheckedReader> readers;        // the readers a lookup decodes, in file order
    std::vector<UnknownKey> unknown_keys;      // under the `corvane` section, in file order
};

// Decodes manifest text in both forms, validates every reader, and finds the
// keys that no record knows, which decoding skips.
CheckReport check_manifest_text(std::string_view text);

// The keys under the `corvane` section that no record knows, in file order.
std::vector<UnknownKey> find_unknown_keys(std::string_view text);

}  // namespace corvane
