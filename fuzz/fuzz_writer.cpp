// The direct writer against libyaml's emitter: for arbitrary records, the
// update's text must be the emitter's, byte for byte, whichever writer wrote
// it. And the style rule the edits share with the direct writer, against the
// styles libyaml's emitter picks for a text as a key and as a value, in a
// block and in a flow mapping. Four inputs in five have their texts narrowed to a small alphabet, so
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
#include "schema/scalar.hpp"
#include "schema/writer.hpp"

#include <yaml.h>
#include <vector>

using namespace corvane;

namespace {

// Characters that stay plain; then with spaces, quotes, line feeds (literal
// blocks), and the indicators that make a text quoted or hand it to the
// emitter.
constexpr std::string_view kAlphabets[] = {
    "abcxyz0189abcxyz0189._-/ABC",
    "abcxyz0189abcxyz0189._-/ABC,:#?[]{}&*!|>'\"%@`\\ \n\n",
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

int append_output(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

scalar::TextStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return scalar::TextStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return scalar::TextStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return scalar::TextStyle::Literal;
        default: return scalar::TextStyle::Plain;
    }
}

// The mapping {text: text}, in block or flow style, written by libyaml's
// emitter with the writer's request, then read back: the styles of its key
// and its value as written. Empty when the emitter refuses the text.
std::vector<scalar::TextStyle> emitted_styles(std::string_view text, bool flow) {
    yaml_emitter_t emitter;
    std::string out;
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_output(&emitter, append_output, &out);
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_width(&emitter, -1);
    const auto request = scalar::requested_style(text);
    const yaml_scalar_style_t styles[] = {YAML_ANY_SCALAR_STYLE, YAML_SINGLE_QUOTED_SCALAR_STYLE,
                                          YAML_DOUBLE_QUOTED_SCALAR_STYLE, YAML_LITERAL_SCALAR_STYLE};
    auto* bytes = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    yaml_event_t events[7];
    yaml_stream_start_event_initialize(&events[0], YAML_UTF8_ENCODING);
    yaml_document_start_event_initialize(&events[1], nullptr, nullptr, nullptr, 1);
    yaml_mapping_start_event_initialize(&events[2], nullptr, nullptr, 1,
                                        flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    yaml_scalar_event_initialize(&events[3], nullptr, nullptr, bytes, static_cast<int>(text.size()), 1, 1,
                                 styles[static_cast<int>(request)]);
    yaml_scalar_event_initialize(&events[4], nullptr, nullptr, bytes, static_cast<int>(text.size()), 1, 1,
                                 styles[static_cast<int>(request)]);
    yaml_mapping_end_event_initialize(&events[5]);
    yaml_document_end_event_initialize(&events[6], 1);
    bool ok = true;
    for (auto& event : events) {
        if (ok) {
            ok = yaml_emitter_emit(&emitter, &event) != 0;
        } else {
            yaml_event_delete(&event);
        }
    }
    yaml_event_t end;
    yaml_stream_end_event_initialize(&end);
    if (ok) ok = yaml_emitter_emit(&emitter, &end) != 0; else yaml_event_delete(&end);
    yaml_emitter_delete(&emitter);
    std::vector<scalar::TextStyle> found;
    if (!ok) return found;
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(out.data()), out.size());
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            fuzz::fail("libyaml cannot read what its emitter wrote", __FILE__, __LINE__, out);
        }
        const auto type = event.type;
        if (type == YAML_SCALAR_EVENT) found.push_back(style_of(event.data.scalar.style));
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT) break;
    }
    yaml_parser_delete(&parser);
    return found;
}

void check_styles(std::string_view text) {
    for (const bool flow : {false, true}) {
        const auto found = emitted_styles(text, flow);
        if (found.size() != 2) continue;
        const auto request = scalar::requested_style(text);
        // A key that is not simple is written after "? ", where other styles
        // hold; the edits write none such.
        if (scalar::is_simple_key(text)) {
            FUZZ_CHECK(scalar::emitted_style(text, request, {.flow = flow, .key = true}) == found[0],
                       "the style of a key differs from the emitter's");
        }
        FUZZ_CHECK(scalar::emitted_style(text, request, {.flow = flow, .key = false}) == found[1],
                   "the style of a value differs from the emitter's");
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
    check_styles(key);
    for (const auto& [id, reader] : section.readers_config) {
        check_styles(id);
        check_styles(reader.model_name);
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
