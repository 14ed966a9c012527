// The direct writer against libyaml's emitter: for arbitrary records, the
// update's text must be the emitter's, byte for byte, whichever writer wrote
// it. Four inputs in five have their texts narrowed to a small alphabet, so
// that many documents stay within what the direct writer writes and the rest sit
// on the edges of its choice.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fuzz/check.hpp"
#include "fuzz/records_input.hpp"
#include "schema/writer.hpp"

using namespace corvane;

namespace {

// Characters that stay plain; then with spaces, quotes, and the indicators
// that make a text quoted or hand it to the emitter.
constexpr std::string_view kAlphabets[] = {
    "abcxyz0189abcxyz0189._-/ABC",
    "abcxyz0189abcxyz0189._-/ABC,:#?[]{}&*!|>'\"%@`\\ ",
    "abcxyz019abcxyz019._-/ABC ' #:?,&*!|>\"%@`[]{}~\\=+()\t\x7f\r",
};
std::string_view alphabet = kAlphabets[0];

void narrow(std::string& text) {
    for (char& c : text) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
}

template <class Record, class Table, class Member>
void narrow_record(Record& record, const Table& table, Member member) {
    for (const auto& field : table) {
        std::visit(
            [&](auto m) {
                auto& value = record.*m;
                using T = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    narrow(value);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    if (value) narrow(*value);
                }
            },
            field.*member);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // 0: texts as made; 1, 2: within plain characters; 3: with indicators
    // inside; 4: with anything.
    const int narrowing = in.ConsumeIntegralInRange<int>(0, 4);
    const bool narrowed = narrowing > 0;
    alphabet = kAlphabets[narrowing <= 2 ? 0 : narrowing - 2];
    auto [key, section] = fuzz::manifest(in);
    if (narrowed) {
        narrow(key);
        narrow_record(section.server_config, kServerFields, &ServerField::app);
        ManifestConfig renamed;
        renamed.server_config = section.server_config;
        for (const auto& [id, reader] : section.readers_config) {
            std::string name = id;
            narrow(name);
            ReaderConfig copy = reader;
            narrow_record(copy, kReaderFields, &ReaderField::member);
            renamed.readers_config.insert_or_assign(std::move(name), std::move(copy));
        }
        section = std::move(renamed);
    }
    const auto direct = write_manifest_yaml(key, section, WriterSource::Any);
    const auto emitted = write_manifest_yaml(key, section, WriterSource::Emitter);
    FUZZ_CHECK(direct.has_value() == emitted.has_value(), "one writer failed where the other wrote");
    if (direct && *direct != *emitted) {
        fuzz::fail("the direct writer and the emitter disagree", __FILE__, __LINE__,
                   "direct:\n" + *direct + "\nemitter:\n" + *emitted);
    }
    return 0;
}
