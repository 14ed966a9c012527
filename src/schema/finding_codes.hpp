// The codes of the check's findings: one row per code, which the check API,
// the command-line tool (its SARIF rules, its help, its JSON Schema), the
// language server (its hover and fixes) and the README's table of codes all
// read.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "schema/validate.hpp"

namespace corvane {

struct FindingCode {
    std::string_view code;      // "CV301"
    std::string_view name;      // "device": the name settings may use for the code
    std::string_view severity;  // the default: "error" or "warning"
    std::string_view summary;   // what it means, one line
    std::string_view help;      // what to do about it
    // Which findings of the core get the code: those of the kind (the tools'
    // module's name for CheckFinding::Kind), or the validation findings of the
    // rule (rule_name); none for the codes that the tools give themselves.
    std::string_view kind = {};
    std::string_view rule = {};
    // The reader fields the code is about, for the language server's hover.
    std::array<std::string_view, 2> fields = {};
    // The rule as JSON Schema says it, where it can: a fragment of a reader's
    // schema (see rule_schema).
    std::string (*schema)() = nullptr;
    // The fix a tool can offer, where there is one: "rename-key" (to the
    // field the key is a close match of), "remove-duplicate" (the later of
    // two copies that agree), "remove-key", "expand-merge-key" (the entries
    // merged written out in its place), "add-missing-fields" (all those of
    // the reader, at once). check --fix makes the first two and the merges.
    std::string_view fix = {};
};

inline constexpr auto kFindingCodes = std::to_array<FindingCode>({
    {"CV001", "syntax-error", "error", "The file is not valid YAML; the parser stops here.",
     "Fix the YAML at this position (often an indent or an unclosed quote); the rest of the file is not checked "
     "past it.",
     "syntax"},
    {"CV002", "no-manifest-section", "error", "The file has no top-level `corvane` section.",
     "A manifest holds its configuration under a top-level `corvane:` key.", "no_section"},
    {"CV003", "decode-error", "error", "The document cannot be decoded as a manifest.",
     "The message says what the module expected; a manifest is one YAML document whose top level is a mapping.",
     "decode"},
    {"CV101", "invalid-value", "error", "A value has the wrong type or is out of range.",
     "Write a value of the field's type (see `corvane-config schema` or the field table in the README).",
     "invalid_value"},
    {"CV102", "missing-field", "error", "A required field is missing.",
     "Add the field. Every top-level key is a section, so a block of anchors there (x-defaults:) needs a "
     "section's fields too: move such anchors under a key that a reader uses, or into the reader. An update needs "
     "every server setting, and every reader needs model_name, device, consumer_group.",
     "missing_field", {}, {}, nullptr, "add-missing-fields"},
    {"CV103", "duplicate-key", "error", "A key is written twice in the same mapping.",
     "Remove one of the two: a duplicate field is refused, a duplicate reader id or section silently replaces the "
     "earlier one.",
     "duplicate_key", {}, {}, nullptr, "remove-duplicate"},
    // An unknown key is CV201 or CV202 by whether it is a close match of a field.
    {"CV201", "misspelled-key", "error", "An unknown key is a close match of a field: a typo.",
     "Rename the key to the field it names; as written, its value is ignored.", {}, {}, {}, nullptr, "rename-key"},
    {"CV202", "unknown-key", "warning", "A key that no record knows; its value is ignored.",
     "Remove the key, or move it where it belongs.", {}, {}, {}, nullptr, "remove-key"},
    {"CV203", "merge-key", "error", "A YAML merge key (`<<`): merges are not applied.",
     "Write the fields out in the mapping; the module reads `<<` as an unknown key and the merged fields are not "
     "there.",
     "merge_key", {}, {}, nullptr, "expand-merge-key"},
    {"CV301", "device", "error", "A reader's device is not cpu, cuda or api.",
     "Use device: cpu or cuda for local models, api for api-based models.", {}, "device", {"device"},
     rule_schema::device},
    {"CV302", "tensor-parallel-on-cpu", "error", "tensor_parallel is set on a cpu reader.",
     "Remove tensor_parallel, or run the reader on cuda.", {}, "tensor_parallel_cpu", {"tensor_parallel"},
     rule_schema::tensor_parallel_on_cpu},
    {"CV303", "tensor-parallel-devices", "error",
     "tensor_parallel is larger than the number of devices in cuda_visible_devices.",
     "List at least tensor_parallel devices in cuda_visible_devices, or lower tensor_parallel.", {},
     "tensor_parallel_devices", {"tensor_parallel", "cuda_visible_devices"}},
    {"CV304", "tensor-parallel-value", "error", "tensor_parallel is 0, or odd and larger than 1.",
     "Use tensor_parallel: 1 or an even number.", {}, "tensor_parallel_value", {"tensor_parallel"},
     rule_schema::tensor_parallel_value},
    {"CV305", "cuda-visible-devices", "error", "cuda_visible_devices is not a comma separated list of device numbers.",
     "Write the devices as digits separated by commas, like '0,1'.", {}, "cuda_visible_devices",
     {"cuda_visible_devices"}, rule_schema::cuda_visible_devices},
    {"CV306", "empty-model-name", "warning",
     "A reader's model_name is empty: no reader can be built from it by keywords.",
     "Name the model the reader serves; ReaderConfig(**kwargs) and the edits refuse an empty model_name.",
     "empty_model_name", {}, {"model_name"}, rule_schema::model_name},
    // About whole files and directories, which the tools read.
    {"CV401", "unreadable-file", "error", "A file cannot be read as UTF-8 text.",
     "Check that the path names a readable file and that it is UTF-8 text."},
    {"CV402", "undecodable-path", "error", "A file name that is not UTF-8.",
     "Rename the file; manifests are named in UTF-8."},
    {"CV403", "no-manifests", "warning", "A directory holds no YAML file with a `corvane` section.",
     "Name the manifests, or the directory that holds them."},
});

}  // namespace corvane
