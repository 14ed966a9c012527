// Edits a manifest in place (set, add or remove, with changes built from the
// fuzzer's bytes) and judges the new text by what the edit must keep:
//   - every reader a lookup reads is the one meant: the edited reader as
//     changed (or gone), every other reader and the server section as before;
//   - the bytes that differ lie within the lines of the reader edited (for an
//     add, within the readers map);
//   - the check finds what it found before, but for the reader edited.
// An edit that cannot be made in place may be refused; one whose text the
// edit's own read-back rejects (the records meant, and every other key and
// value as it was, unknown keys and other sections included) is a fault.
//
// Then the check's fix: the unknown keys found renamed to field names. Each
// rename made leaves the key gone from the findings where it stood, and
// renaming back gives the text as it was wherever the key was written as
// the rename writes it.
//
// The bytes: the manifest text first; the edit is taken from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz/check.hpp"
#include "schema/event_cursor.hpp"
#include "schema/events.hpp"
#include "schema/manifest.hpp"
#include "schema/manifest_check.hpp"
#include "schema/manifest_edit.hpp"

using namespace corvane;

namespace {

constexpr std::array<std::string_view, 40> kPieces = {
    "", " ", "a", "m", "cpu", "cuda", "api", "#", " #", ": ", ":", "- ", "?", ",", "[", "]", "{", "}", "&a", "*a",
    "!", "|", ">", "'", "\"", "%", "@", "`", "\\", "~", "null", "true", "0x1F", "007", "1.5", "\n", "\t",
    "\xc2\x85", "\xe2\x80\xa8", "\xc3\xa9",
};
constexpr std::array<std::string_view, 6> kNewIds = {"new", "1", "true", "a b", "x: y", ""};

std::string text_value(FuzzedDataProvider& in) {
    std::string out;
    const std::size_t parts = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < parts; ++i) out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, kPieces.size() - 1)];
    return out;
}

std::string number_value(FuzzedDataProvider& in) {
    const std::uint64_t n = in.ConsumeIntegralInRange<std::uint64_t>(0, 70000);
    char buffer[80];
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(n)); break;
        case 1: std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(n)); break;
        case 2: std::snprintf(buffer, sizeof buffer, "0o%llo", static_cast<unsigned long long>(n)); break;
        case 3: std::snprintf(buffer, sizeof buffer, "+%llu", static_cast<unsigned long long>(n)); break;
        default: {
            std::string bits = n == 0 ? "0" : "";
            for (std::uint64_t v = n; v != 0; v >>= 1) bits.insert(bits.begin(), static_cast<char>('0' + (v & 1)));
            return "0b" + bits;
        }
    }
    return buffer;
}

// The line of each byte's start, as YAML counts lines.
std::size_t line_of(std::string_view text, std::size_t pos) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
        // NEL, LS and PS break lines too.
        if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x85) {
            ++line;
        }
        if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            ++line;
        }
    }
    return line;
}

// The lines [first, last] the edit may change, from the parse events: the
// readers map of the last `corvane` entry, or within it the reader's entry up
// to the next reader's key. Comment lines right above a reader may go with it.
struct Span {
    std::size_t first = 0;
    std::size_t last = SIZE_MAX;
};

std::optional<Span> allowed_span(std::string_view text, std::string_view reader_id, bool whole_map) {
    auto list = collect_events(text);
    if (!list || list->events.empty()) return std::nullopt;
    EventCursor cursor(*list);
    const auto root = cursor.node_at(0);
    if (!root || cursor.event(*root).kind() != EventKind::MappingStart) return std::nullopt;
    std::optional<Node> section;
    cursor.entries(*root, [&](std::size_t, Node key, std::size_t& pos) {
        if (cursor.event(key).kind() == EventKind::Scalar && cursor.text(key) == kManifestKey) {
            if (auto value = cursor.node_at(pos)) section = *value;
        }
        pos = cursor.after(pos);
        return true;
    });
    if (!section || cursor.event(*section).kind() != EventKind::MappingStart) return std::nullopt;
    std::optional<Node> readers;
    std::size_t readers_key_line = 0;
    cursor.entries(*section, [&](std::size_t, Node key, std::size_t& pos) {
        if (cursor.event(key).kind() == EventKind::Scalar && cursor.text(key) == "readers_config") {
            readers_key_line = cursor.event(key).mark().line;
            if (auto value = cursor.node_at(pos)) readers = *value;
        }
        pos = cursor.after(pos);
        return true;
    });
    // A BOM shifts no line; the marks count after it.
    if (!readers) return std::nullopt;
    const Event& start = cursor.event(*readers);
    Span map{readers_key_line, SIZE_MAX};
    if (start.kind() == EventKind::MappingStart) {
        map.last = cursor.event(start.end_index()).mark().line;
    } else {
        // `readers_config:` with nothing: the new reader follows that line.
        map.last = readers_key_line + 1;
    }
    if (whole_map || start.kind() != EventKind::MappingStart) return map;
    Span reader;
    bool found = false;
    // Where the entry before a reader ends: the line after the last node inside it.
    std::size_t previous_end_line = readers_key_line + 1;
    cursor.entries(*readers, [&](std::size_t key_pos, Node key, std::size_t& pos) {
        const std::size_t key_line = cursor.event(key_pos).mark().line;
        if (found && reader.last == SIZE_MAX) reader.last = key_line;
        if (cursor.event(key).kind() == EventKind::Scalar && cursor.text(key) == reader_id) {
            found = true;
            reader.first = std::min(previous_end_line, key_line);
            reader.last = SIZE_MAX;
        }
        const std::size_t end = cursor.after(pos);
        for (std::size_t i = end; i > pos; --i) {
            const Event& e = cursor.event(i - 1);
            if (e.kind() != EventKind::MappingEnd && e.kind() != EventKind::SequenceEnd) {
                previous_end_line = e.mark().line + 1;
                break;
            }
        }
        pos = end;
        return true;
    });
    if (!found) return map;
    if (reader.last == SIZE_MAX) reader.last = map.last;
    return reader;
}

// `text` with every line, column and byte position in it left out: an edit
// moves what follows it.
std::string without_positions(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        out += text[i++];
        for (std::string_view word : {"line ", "column ", "position "}) {
            if (!out.ends_with(word)) continue;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
            out += 'N';
        }
    }
    return out;
}

std::optional<std::string> without_positions_if_any(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return without_positions(std::string_view(*text));
}

// What the check finds, apart from where: the decoding failures (each with the
// text a lookup or an update raises), each reader's validation failures and
// empty model name, and the keys that decoding skips or does not merge; but
// for the reader `skip_owner`.
using Findings = std::tuple<std::map<std::tuple<int, std::string, std::optional<std::string>>, int>,
                            std::map<std::string, std::set<std::pair<int, std::optional<std::string>>>>,
                            std::map<std::tuple<int, int, std::string, std::string>, int>>;

Findings findings(std::string_view text, std::string_view skip_owner) {
    using Kind = CheckFinding::Kind;
    Findings out;
    for (const CheckFinding& finding : check_findings(text)) {
        const int kind = static_cast<int>(finding.kind);
        if (finding.kind == Kind::Validation || finding.kind == Kind::EmptyModelName) {
            if (finding.reader && *finding.reader != skip_owner) {
                std::get<1>(out)[*finding.reader].emplace(kind, finding.library_text);
            }
        } else if (finding.kind == Kind::UnknownKey || finding.kind == Kind::MergeKey) {
            if (finding.place == KeyPlace::Reader && finding.owner == skip_owner) continue;
            ++std::get<2>(out)[{kind, static_cast<int>(finding.place), finding.owner, finding.key}];
        } else {
            ++std::get<0>(out)[{kind, without_positions(finding.message), without_positions_if_any(finding.library_text)}];
        }
    }
    return out;
}

}  // namespace

// The fixes of keys that each finding's path names, made and checked: each
// fix made leaves its finding gone, and the text still parses.
void check_fixes(std::string_view text, const std::vector<KeyEdit>& edits, CheckFinding::Kind kind) {
    auto outcome = edit_keys_in_text(text, edits);
    if (!outcome) return;  // the text does not parse
    FUZZ_CHECK(outcome->before == text && outcome->refused.size() == edits.size(), "a fix's outcome is malformed");
    if (outcome->after == text) return;
    FUZZ_CHECK(collect_events(outcome->after).has_value(), "a fixed text does not parse");
    for (const auto& finding : check_findings(outcome->after)) {
        if (finding.kind != kind) continue;
        for (std::size_t i = 0; i < edits.size(); ++i) {
            if (!outcome->refused[i] && finding.path == edits[i].path) {
                fuzz::fail("a key fixed is still found", __FILE__, __LINE__, std::string(outcome->after));
            }
        }
    }
}

// The unknown keys the check finds, renamed to field names picked by `pick`;
// taken out; the merge keys written out; the missing fields added.
void check_renames(std::string_view text, std::size_t pick) {
    std::vector<KeyEdit> renames;
    std::vector<KeyEdit> removals;
    std::vector<KeyEdit> merges;
    std::vector<KeyEdit> adds;
    for (const auto& finding : check_findings(text)) {
        if (finding.path.empty()) continue;
        if (finding.kind == CheckFinding::Kind::MissingField && finding.path.size() == 4) {
            // A value the check takes: the reader's id for model_name, else a device.
            adds.push_back({KeyEdit::Kind::Add, finding.path, {},
                            finding.path.back() == "model_name" ? finding.path[2] + "m" : "cuda", "review"});
        } else if (finding.kind == CheckFinding::Kind::MergeKey) {
            merges.push_back({KeyEdit::Kind::ExpandMerge, finding.path, {}});
        } else if (finding.kind == CheckFinding::Kind::UnknownKey) {
            renames.push_back({KeyEdit::Kind::Rename, finding.path,
                               std::string(kReaderFields[(pick + renames.size()) % kReaderFieldCount].name)});
            removals.push_back({KeyEdit::Kind::Remove, finding.path, {}});
        }
    }
    if (!merges.empty()) check_fixes(text, merges, CheckFinding::Kind::MergeKey);
    if (!adds.empty()) check_fixes(text, adds, CheckFinding::Kind::MissingField);
    if (renames.empty()) return;
    check_fixes(text, removals, CheckFinding::Kind::UnknownKey);
    check_fixes(text, renames, CheckFinding::Kind::UnknownKey);
    auto outcome = edit_keys_in_text(text, renames);
    if (!outcome || outcome->after == text) return;
    // Back again, each to its key as written before.
    std::vector<KeyEdit> back;
    for (std::size_t i = 0; i < renames.size(); ++i) {
        if (outcome->refused[i]) continue;
        KeyEdit undo{KeyEdit::Kind::Rename, renames[i].path, renames[i].path.back()};
        undo.path.back() = renames[i].name;
        back.push_back(std::move(undo));
    }
    auto again = edit_keys_in_text(outcome->after, back);
    FUZZ_CHECK(again.has_value(), "a renamed text does not parse");
    if (std::ranges::all_of(again->refused, [](const auto& why) { return !why.has_value(); }) &&
        again->after != text) {
        // The original keys may have been quoted, which the way back writes plain.
        auto first = collect_events(text);
        auto last = collect_events(again->after);
        FUZZ_CHECK(first && last && first->events.size() == last->events.size(),
                   "renamed and back, the text reads otherwise");
        for (std::size_t i = 0; i < first->events.size(); ++i) {
            const Event& x = first->events[i];
            const Event& y = last->events[i];
            if (x.kind() != y.kind() || (x.kind() == EventKind::Scalar && first->text(x) != last->text(y))) {
                fuzz::fail("renamed and back, the text reads otherwise", __FILE__, __LINE__,
                           std::string(text) + "\n---\n" + again->after);
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The edit from the end of the bytes, the manifest from the rest.
    const int kind = in.ConsumeIntegralInRange<int>(0, 6);
    const std::size_t reader_pick = in.ConsumeIntegral<std::uint8_t>();
    ManifestEdit edit;
    edit.kind = kind == 5 ? EditKind::Add : kind == 6 ? EditKind::Remove : EditKind::Set;
    edit.replace = in.ConsumeIntegralInRange<int>(0, 9) == 0;
    edit.validate = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    edit.write = false;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < count; ++i) {
        FieldChange change{in.ConsumeIntegralInRange<std::size_t>(0, kReaderFieldCount - 1), std::nullopt};
        const ReaderField& field = kReaderFields[change.field];
        if (field.required || in.ConsumeIntegralInRange<int>(0, 3) != 0) {
            change.value = field.width.max != 0 ? number_value(in) : text_value(in);
        }
        const bool repeated = std::ranges::any_of(edit.changes, [&](const FieldChange& c) { return c.field == change.field; });
        if (!repeated && !change_error(change)) edit.changes.push_back(std::move(change));
    }
    const std::size_t in_renames = in.ConsumeIntegral<std::uint16_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();

    auto sections = parse_manifest_yaml<ManifestConfig>(text);
    if (!sections) return 0;
    const ManifestConfig* section = sections->find(kManifestKey);
    if (section == nullptr) return 0;
    std::string reader_id;
    if (!section->readers_config.empty() && reader_pick < 200) {
        auto it = section->readers_config.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(reader_pick % section->readers_config.size()));
        reader_id = it->first;
    } else {
        reader_id = kNewIds[reader_pick % kNewIds.size()];
    }

    check_renames(text, in_renames);

    auto outcome = edit_text_in_place(text, reader_id, edit);
    if (!outcome) fuzz::fail("an edit of a manifest that decodes failed", __FILE__, __LINE__, outcome.error().text());
    FUZZ_CHECK(outcome->before == text, "the text as read differs");
    if (outcome->refusal) return 0;
    if (outcome->blocked) {
        if (outcome->blocked->unverified) {
            fuzz::fail("an edit does not read back as meant", __FILE__, __LINE__,
                       "--- before:\n" + text + "\n--- after:\n" + outcome->after);
        }
        return 0;
    }
    const std::string& after = outcome->after;
    if (after == text) return 0;

    // The readers a lookup reads.
    const ReaderConfig* existing = section->readers_config.find(reader_id);
    std::optional<ReaderConfig> meant;
    if (edit.kind != EditKind::Remove) {
        auto changed = parse_manifest_yaml<ManifestConfig>(after);
        FUZZ_CHECK(changed && changed->find(kManifestKey), "the edited manifest does not decode");
        const ReaderConfig* now = changed->find(kManifestKey)->readers_config.find(reader_id);
        FUZZ_CHECK(now != nullptr, "the edited reader is gone");
        meant = *now;
        // Each field is the one given, or as it was (or unset, for a new or replaced reader).
        for (std::size_t field = 0; field < kReaderFieldCount; ++field) {
            const auto given = std::ranges::find(edit.changes, field, &FieldChange::field);
            const bool same = std::visit(
                [&](auto m) {
                    const auto& value = (*now).*m;
                    using Member = std::remove_cvref_t<decltype(value)>;
                    if (given != edit.changes.end()) {
                        if (!given->value) {
                            if constexpr (std::is_same_v<Member, std::string>) {
                                return false;
                            } else {
                                return !value.has_value();
                            }
                        }
                        if constexpr (std::is_same_v<Member, std::string>) {
                            return value == *given->value;
                        } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                            return value == *given->value;
                        } else {
                            return value.has_value() &&
                                   static_cast<std::uint64_t>(*value) == *scalar::parse_unsigned(*given->value);
                        }
                    }
                    if (existing != nullptr && !edit.replace) return value == (*existing).*m;
                    if constexpr (std::is_same_v<Member, std::string>) {
                        return value.empty();
                    } else {
                        return !value.has_value();
                    }
                },
                kReaderFields[field].member);
            if (!same) fuzz::fail("a field reads back other than meant", __FILE__, __LINE__, after);
        }
    }
    auto lookup = parse_manifest_yaml<OptionManifestConfig>(after);
    auto lookup_before = parse_manifest_yaml<OptionManifestConfig>(text);
    // A manifest may decode in update form and not as a lookup reads it (a
    // text field tagged !!null): then only the update form is compared, above.
    FUZZ_CHECK(lookup || !lookup_before, "the edit broke the lookup form");
    if (lookup_before) FUZZ_CHECK(lookup->size() == lookup_before->size(), "the top-level sections changed");
    for (const auto& [key, before_section] : lookup_before ? *lookup_before : ManifestMap<OptionManifestConfig>{}) {
        const OptionManifestConfig* now = lookup->find(key);
        FUZZ_CHECK(now != nullptr, "a top-level section is gone");
        FUZZ_CHECK(now->server_config == before_section.server_config, "a server section changed");
        ReaderMap expected;
        for (const auto& [id, reader] : before_section.readers_config) {
            if (key != kManifestKey || id != reader_id) expected.insert_or_assign(id, reader);
        }
        if (key == kManifestKey && meant) expected.insert_or_assign(reader_id, *meant);
        if (!same_entries(expected, now->readers_config)) {
            fuzz::fail("the readers a lookup reads are not the ones meant", __FILE__, __LINE__, after);
        }
    }

    // The bytes that differ lie in the lines of the edit.
    std::size_t prefix = 0;
    while (prefix < text.size() && prefix < after.size() && text[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < text.size() - prefix && suffix < after.size() - prefix &&
           text[text.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::string_view body = std::string_view(text).starts_with("\xEF\xBB\xBF")
                                      ? std::string_view(text).substr(3)
                                      : std::string_view(text);
    const std::size_t shift = text.size() - body.size();
    const auto span = allowed_span(text, reader_id, edit.kind == EditKind::Add || existing == nullptr);
    FUZZ_CHECK(span.has_value(), "no readers map in a manifest that decodes");
    const std::size_t first_line = line_of(body, prefix > shift ? prefix - shift : 0);
    const std::size_t end = text.size() - suffix;
    const std::size_t last_line = line_of(body, end > shift ? end - shift : 0);
    if (first_line < span->first || last_line > span->last) {
        fuzz::fail("bytes outside the edited lines changed", __FILE__, __LINE__,
                   "--- before:\n" + text + "\n--- after:\n" + after);
    }

    // The check's findings, but for the reader edited.
    if (findings(text, reader_id) != findings(after, reader_id)) {
        fuzz::fail("the check finds other problems", __FILE__, __LINE__,
                   "--- before:\n" + text + "\n--- after:\n" + after);
    }
    return 0;
}
