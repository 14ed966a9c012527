// Decodes arbitrary bytes as a manifest, in the lookup form and in the update
// form, and checks what must hold whatever the input:
//   - decoding returns a value or an error, and the error has a text;
//   - where both forms decode, their readers are equal, and every server
//     setting the lookup form holds has the update form's value;
//   - every section the update form decodes is written back and reads back,
//     in both forms, as the same records;
//   - validating any decoded reader gives success or findings with a text;
//   - the check agrees with decoding: the update form's error is the library
//     text of one of its findings, a manifest that decodes has no decoding
//     finding, and the readers it finds breaking rules are exactly those
//     that fail validation; every position's end is not before its start.
#include <algorithm>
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

namespace {

void check_findings_agree(std::string_view text, const YamlResult<ManifestMap<OptionManifestConfig>>& lookup,
                          const YamlResult<ManifestMap<ManifestConfig>>& update) {
    using Kind = CheckFinding::Kind;
    const std::vector<CheckFinding> findings = check_findings(text);
    bool explained = false;  // a merge key or a syntax error: a missing field may be said by it
    for (const auto& finding : findings) {
        FUZZ_CHECK(!finding.message.empty() || finding.kind == Kind::UnknownKey || finding.kind == Kind::MergeKey,
                   "a finding without a message");
        if (finding.span) {
            const auto& [start, end] = *finding.span;
            FUZZ_CHECK(start.line < end.line || (start.line == end.line && start.column <= end.column),
                       "a finding ends before it starts");
        }
        explained = explained || finding.kind == Kind::MergeKey || finding.kind == Kind::Syntax;
    }
    const auto has = [&](auto&& predicate) { return std::ranges::any_of(findings, predicate); };
    if (!update) {
        const std::string raised = from_yaml_error(YamlError(update.error())).text();
        FUZZ_CHECK(explained || has([&](const CheckFinding& f) { return f.library_text == raised; }),
                   "the update form's error is none of the check's findings");
        return;
    }
    FUZZ_CHECK(!lookup || !has([](const CheckFinding& f) {
                   return f.kind == Kind::Syntax || f.kind == Kind::Decode || f.kind == Kind::InvalidValue ||
                          f.kind == Kind::MissingField;
               }),
               "a decoding finding for a manifest that decodes");
    const ManifestConfig* used = update->find(kManifestKey);
    FUZZ_CHECK((used == nullptr) == has([](const CheckFinding& f) { return f.kind == Kind::NoSection; }),
               "the check and the update form disagree on the corvane section");
    if (!lookup) {
        // The lookup form refuses a server setting that the update form takes.
        const std::string raised = from_yaml_error(YamlError(lookup.error())).text();
        FUZZ_CHECK(has([&](const CheckFinding& f) { return f.library_text == raised; }),
                   "the lookup form's error is none of the check's findings");
    }
    if (used == nullptr) return;
    for (const auto& [id, reader] : used->readers_config) {
        const bool broken = !validate(reader).has_value();
        FUZZ_CHECK(broken == has([&](const CheckFinding& f) { return f.kind == Kind::Validation && f.reader == id; }),
                   "the check and validation disagree on a reader");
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
