// Decodes arbitrary bytes as a manifest, in the lookup form and in the update
// form, and checks what must hold whatever the input:
//   - decoding returns a value or an error, and the error has a text;
//   - where both forms decode, their readers are equal, and every server
//     setting the lookup form holds has the update form's value;
//   - every section the update form decodes is written back and reads back,
//     in both forms, as the same records;
//   - validating any decoded reader gives success or findings with a text;
//   - the check agrees with decoding: what the lookup form, the update form
//     and the validation of each reader a lookup returns fail with is the
//     library text of one of its findings, a manifest that decodes has no
//     decoding finding, and the readers it finds breaking rules are exactly
//     those that fail validation; every position's end is not before its
//     start; no finding is reported twice;
//   - a wrong value hides nothing: with the value of a reader's field that
//     fails written as `~` instead, the check finds nothing new for that
//     reader but about that field and the rules that read it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/check.hpp"
#include "schema/decoder.hpp"
#include "schema/manifest.hpp"
#include "schema/manifest_check.hpp"
#include "schema/validate.hpp"

using namespace corvane;

namespace {

using Kind = CheckFinding::Kind;

// What a finding says, without where: the same in a text mended elsewhere.
using Said = std::tuple<Kind, std::string, std::vector<std::string>, std::string_view>;

Said said(const CheckFinding& f) { return {f.kind, f.message, f.path, f.rule}; }

// Whether a finding is about `field` of its reader: at the field, or a rule
// that reads it.
bool about_field(const CheckFinding& f, std::string_view field) {
    if (f.path.size() >= 4 && f.path[3] == field) return true;
    if (f.kind == Kind::EmptyModelName) return field == "model_name";
    if (f.kind != Kind::Validation) return false;
    for (auto rule : {Rule::TensorParallelOnCpu, Rule::Device, Rule::TensorParallelDevices, Rule::TensorParallelValue,
                      Rule::CudaVisibleDevices}) {
        if (rule_name(rule) == f.rule) return std::ranges::find(fields_read(rule), field) != fields_read(rule).end();
    }
    return false;
}

// The byte offset of a position in printable ASCII text with \n line breaks,
// where columns count bytes; nothing past the text.
std::optional<std::size_t> offset_of(std::string_view text, Mark mark) {
    std::size_t at = 0;
    for (std::size_t line = 0; line < mark.line; ++line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (mark.column > end - at) return std::nullopt;
    return at + mark.column;
}

bool plain_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

// With each failed value of a reader's field (a scalar or an alias on one
// line) written as `~`, the reader's findings are those it had, but for
// findings about that field.
void check_nothing_hidden(std::string_view text, const std::vector<CheckFinding>& findings) {
    if (!plain_ascii(text)) return;
    int mended = 0;
    for (const auto& failed : findings) {
        if (mended == 4) break;
        if (failed.kind != Kind::InvalidValue || !failed.reader || failed.path.size() != 4 || !failed.span ||
            failed.path[0] != kManifestKey || failed.span->start.line != failed.span->end.line) {
            continue;
        }
        const auto from = offset_of(text, failed.span->start);
        const auto to = offset_of(text, failed.span->end);
        if (!from || !to || *to <= *from) continue;
        std::string_view value = text.substr(*from, *to - *from);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
        if (value == failed.path[3]) continue;  // the span of the key: the value is no scalar
        // Nor when the span is the key's written as an alias (`*d : {...}`).
        std::size_t after = *to;
        while (after < text.size() && text[after] == ' ') ++after;
        if (after < text.size() && text[after] == ':') continue;
        // A value that stands alone after its key, so that `~` in its place,
        // padded to its length, reads as null and moves nothing after it.
        if (*from == 0 || text[*from - 1] != ' ') continue;
        if (*to < text.size() && std::string_view(" \n,]}").find(text[*to]) == std::string_view::npos) continue;
        ++mended;
        std::string text_mended(text);
        text_mended.replace(*from, *to - *from, "~" + std::string(*to - *from - 1, ' '));
        const auto mended_findings = check_findings(text_mended);
        // Where the parser stops must not move (a null may end a syntax error).
        const auto syntax = [](const std::vector<CheckFinding>& all) {
            std::vector<std::string> texts;
            for (const auto& f : all) {
                if (f.kind == Kind::Syntax) texts.push_back(f.message);
            }
            return texts;
        };
        if (syntax(mended_findings) != syntax(findings)) continue;
        std::vector<Said> before;
        for (const auto& f : findings) {
            if (f.reader == failed.reader) before.push_back(said(f));
        }
        for (const auto& f : mended_findings) {
            if (f.reader != failed.reader || about_field(f, failed.path[3])) continue;
            const auto found = std::ranges::find(before, said(f));
            FUZZ_CHECK(found != before.end(), "a wrong value hid a finding of its reader");
            before.erase(found);
        }
    }
}

void check_findings_agree(std::string_view text, const YamlResult<ManifestMap<OptionManifestConfig>>& lookup,
                          const YamlResult<ManifestMap<ManifestConfig>>& update) {
    const std::vector<CheckFinding> findings = check_findings(text);
    for (const auto& finding : findings) {
        FUZZ_CHECK(!finding.message.empty() || finding.kind == Kind::UnknownKey || finding.kind == Kind::MergeKey,
                   "a finding without a message");
        if (finding.span) {
            const auto& [start, end] = *finding.span;
            FUZZ_CHECK(start.line < end.line || (start.line == end.line && start.column <= end.column),
                       "a finding ends before it starts");
        }
    }
    for (std::size_t i = 0; i < findings.size(); ++i) {
        for (std::size_t j = i + 1; j < findings.size(); ++j) {
            const auto& a = findings[i];
            const auto& b = findings[j];
            const bool same_place = a.span.has_value() == b.span.has_value() &&
                                    (!a.span || (a.span->start.line == b.span->start.line &&
                                                 a.span->start.column == b.span->start.column));
            FUZZ_CHECK(!(same_place && said(a) == said(b) && a.key == b.key), "a finding reported twice");
        }
    }
    const auto has = [&](auto&& predicate) { return std::ranges::any_of(findings, predicate); };
    const auto has_text = [&](const std::string& raised) {
        return has([&](const CheckFinding& f) { return f.library_text == raised; });
    };
    if (!update) {
        FUZZ_CHECK(has_text(from_yaml_error(YamlError(update.error())).text()),
                   "the update form's error is none of the check's findings");
    }
    if (!lookup) {
        FUZZ_CHECK(has_text(from_yaml_error(YamlError(lookup.error())).text()),
                   "the lookup form's error is none of the check's findings");
    } else if (const OptionManifestConfig* section = lookup->find(kManifestKey)) {
        for (const auto& [id, reader] : section->readers_config) {
            if (auto valid = validate(reader); !valid) {
                FUZZ_CHECK(has_text(valid.error().text()), "a reader's validation error is none of the check's findings");
            }
        }
    }
    check_nothing_hidden(text, findings);
    if (!update) return;
    FUZZ_CHECK(!lookup || !has([](const CheckFinding& f) {
                   return f.kind == Kind::Syntax || f.kind == Kind::Decode || f.kind == Kind::InvalidValue ||
                          f.kind == Kind::MissingField;
               }),
               "a decoding finding for a manifest that decodes");
    const ManifestConfig* used = update->find(kManifestKey);
    FUZZ_CHECK((used == nullptr) == has([](const CheckFinding& f) { return f.kind == Kind::NoSection; }),
               "the check and the update form disagree on the corvane section");
    if (used == nullptr) return;
    for (const auto& [id, reader] : used->readers_config) {
        const bool broken = !validate(reader).has_value();
        FUZZ_CHECK(broken == has([&](const CheckFinding& f) { return f.kind == Kind::Validation && f.reader == id; }),
                   "the check and validation disagree on a reader");
        FUZZ_CHECK(check_model_name(reader).has_value() ==
                       has([&](const CheckFinding& f) { return f.kind == Kind::EmptyModelName && f.reader == id; }),
                   "the check and the keyword constructor disagree on a reader's model_name");
    }
}

}  // namespace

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

    check_findings_agree(text, lookup, update);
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
