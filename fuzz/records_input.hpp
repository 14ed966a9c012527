// Arbitrary records built from the fuzzer's bytes, for the targets that write
// manifests: texts from pieces on the edges of the text rule and of libyaml's
// own analysis, printable ASCII, any code point and number-like runs.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "schema/records.hpp"

namespace corvane::fuzz {

// Pieces that sit on the edges of the text rule and of libyaml's own analysis.
inline constexpr std::array<std::string_view, 72> kPieces = {
    "", " ", "  ", "\t", "\n", "\r", "\r\n", "\n\n", "#", " #", ": ", ":", "- ", "-", "? ", "?", ",", "[", "]",
    "{", "}", "&a", "*a", "!", "!!str ", "|", ">", "'", "\"", "%", "@", "`", "\\", "~", "null", "Null", "NULL",
    "true", "False", "TRUE", "yes", "on", "0", "007", "-0", "+1", "1_000", "0x1F", "0o17", "0b101", "-0x1",
    "1.5", ".5", "2.", "1e3", "-1E-3", ".inf", "-.Inf", ".nan", ".NaN", "---", "...", "\xc2\x85",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf", std::string_view("\0", 1), "\x7f", "\x1b", "\xc3\xa9",
    "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
};

inline void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Any text a Python str can hold: valid UTF-8, no surrogates.
inline std::string text(FuzzedDataProvider& in) {
    std::string out;
    const std::size_t parts = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < parts && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, kPieces.size() - 1)];
                break;
            case 1: {  // printable ASCII
                const std::string raw = in.ConsumeRandomLengthString(16);
                for (char c : raw) out += static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);
                break;
            }
            case 2: {  // any code point but a surrogate
                std::uint32_t cp = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x10ffff);
                if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;
                append_code_point(out, cp);
                break;
            }
            default: {  // a number-like run
                out += std::to_string(in.ConsumeIntegral<std::int64_t>());
                break;
            }
        }
    }
    return out;
}

// Zero, the largest value, or any value.
template <class T>
inline T number(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return T{0};
        case 1: return std::numeric_limits<T>::max();
        default: return in.ConsumeIntegral<T>();
    }
}

template <class T>
inline std::optional<T> maybe_number(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return number<T>(in);
}

inline std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return text(in);
}

inline ReaderConfig reader(FuzzedDataProvider& in) {
    ReaderConfig r;
    for (const auto& field : kReaderFields) {
        std::visit(
            [&](auto m) {
                using T = std::remove_reference_t<decltype(r.*m)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    r.*m = text(in);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    r.*m = maybe_text(in);
                } else {
                    r.*m = maybe_number<typename T::value_type>(in);
                }
            },
            field.member);
    }
    return r;
}

inline AppConfig server(FuzzedDataProvider& in) {
    AppConfig s;
    for (const auto& field : kServerFields) {
        std::visit(
            [&](auto m) {
                using T = std::remove_reference_t<decltype(s.*m)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    s.*m = text(in);
                } else if constexpr (std::is_same_v<T, bool>) {
                    s.*m = in.ConsumeBool();
                } else {
                    s.*m = number<T>(in);
                }
            },
            field.app);
    }
    return s;
}


// A section with one to four readers, under its top-level key.
inline std::pair<std::string, ManifestConfig> manifest(FuzzedDataProvider& in) {
    std::string key = in.ConsumeBool() ? std::string("corvane") : text(in);
    ManifestConfig section;
    section.server_config = server(in);
    const std::size_t readers = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t i = 0; i < readers; ++i) {
        std::string id = text(in);
        section.readers_config.insert_or_assign(std::move(id), reader(in));
    }
    return {std::move(key), std::move(section)};
}

}  // namespace corvane::fuzz
