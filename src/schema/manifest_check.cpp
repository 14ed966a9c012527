#include "schema/manifest_check.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "schema/decoder.hpp"
#include "schema/event_cursor.hpp"
#include "schema/events.hpp"
#include "schema/key_scan.hpp"
#include "schema/manifest.hpp"
#include "schema/node_reader.hpp"
#include "schema/validate.hpp"

namespace corvane {

namespace {

// True when the root of the collected events is a mapping with a `corvane` key.
bool has_manifest_key_in(const EventList& list) {
    EventCursor cursor(list);
    const auto root = cursor.node_at(0);
    if (!root || cursor.event(*root).kind() != EventKind::MappingStart) return false;
    bool found = false;
    cursor.entries(*root, [&](std::size_t, Node key, std::size_t& pos) {
        found = cursor.event(key).kind() == EventKind::Scalar && cursor.text(key) == kManifestKey;
        if (found || pos >= cursor.size()) return false;
        pos = cursor.after(pos);
        return true;
    });
    return found;
}

// Where the value of `field` stands in the mapping starting at `mapping` (a
// reader that decodes has each field once), or past the events.
std::size_t field_value(const EventList& list, std::size_t mapping, std::string_view field) {
    EventCursor cursor(list);
    std::size_t found = list.events.size();
    const auto node = cursor.node_at(mapping);
    if (!node || cursor.event(*node).kind() != EventKind::MappingStart) return found;
    cursor.entries(*node, [&](std::size_t, Node key, std::size_t& pos) {
        if (pos >= cursor.size()) return false;
        if (cursor.event(key).kind() == EventKind::Scalar && cursor.text(key) == field) found = pos;
        pos = cursor.after(pos);
        return true;
    });
    return found;
}

// The reader field that check_model_name judges.
constexpr std::string_view kModelNameField = kReaderFields[0].name;
static_assert(kModelNameField == "model_name");


// The keys down to the mapping where a key of the `corvane` section stands.
std::vector<std::string> owner_path(const UnknownKey& key) {
    switch (key.place) {
        case KeyPlace::Server: return {key.owner, std::string(kServerSectionKey)};
        case KeyPlace::Reader: return {std::string(kManifestKey), std::string(kReadersSectionKey), key.owner};
        case KeyPlace::Section: break;
    }
    return {key.owner};
}

// The findings of a check, made from what the decoding and the scan found.
class FindingMaker {
public:
    explicit FindingMaker(const EventList& list) : list_(list) {}

    // Where the event at `pos` stands; nothing for no event.
    std::optional<Span> span_of(std::size_t pos) const {
        if (pos >= list_.events.size()) return std::nullopt;
        const Mark end = pos < list_.end_marks.size() ? list_.end_marks[pos] : list_.events[pos].mark();
        return Span{list_.events[pos].mark(), end};
    }

    // A value's span where it is a scalar or an alias, else its key's: a
    // mapping's or sequence's own extent is not worth underlining.
    std::optional<Span> value_span(std::size_t place, std::size_t key) const {
        if (place < list_.events.size()) {
            const EventKind kind = list_.events[place].kind();
            if (kind == EventKind::Scalar || kind == EventKind::Alias || key >= list_.events.size()) {
                return span_of(place);
            }
        }
        return span_of(key);
    }

    static std::optional<std::string> reader_of(const std::vector<std::string>& path) {
        if (path.size() >= 3 && path[1] == kReadersSectionKey) return path[2];
        return std::nullopt;
    }

    CheckFinding decoded(DecodeFinding&& found) const {
        using From = DecodeFinding::Kind;
        using To = CheckFinding::Kind;
        CheckFinding finding{};
        finding.path = std::move(found.path);
        finding.reader = reader_of(finding.path);
        switch (found.kind) {
            case From::InvalidValue: finding.kind = To::InvalidValue; break;
            case From::MissingField: finding.kind = To::MissingField; break;
            case From::DuplicateField:
            case From::DuplicateKey: finding.kind = To::DuplicateKey; break;
            case From::Decode: finding.kind = To::Decode; break;
        }
        if (found.place == kNoIndex) {
            // Found where no event is known: at the error's own position.
            if (const auto mark = found.error.position()) finding.span = Span{*mark, *mark};
        } else {
            finding.span = found.kind == From::InvalidValue ? value_span(found.place, found.key) : span_of(found.place);
        }
        finding.message = found.error.text_without_position();
        if (found.kind == From::DuplicateKey) {
            // Decoding takes the later entry without a word: no error text.
            if (found.other < list_.events.size()) {
                finding.message += ", which replaces the one on line " +
                                   std::to_string(list_.events[found.other].mark().line + 1);
            }
        } else {
            finding.library_text = from_yaml_error(std::move(found.error)).text();
        }
        return finding;
    }

private:
    const EventList& list_;
};

// Every finding of the collected events of a text (or of their failure).
std::vector<CheckFinding> findings_of(const YamlResult<EventList>& collected) {
    std::vector<CheckFinding> findings;
    if (!collected) {
        findings.push_back({CheckFinding::Kind::Decode, collected.error().text(),
                            from_yaml_error(YamlError(collected.error())).text()});
        return findings;
    }
    const EventList& list = *collected;
    const FindingMaker maker(list);

    DecodeSink sink;
    auto readers = check_decode(list, sink);
    KeyScan scan(list);
    scan.run();

    // A missing field that a merge key would have given is said by the merge
    // key's finding: which merge key's, if any.
    const auto merged_away = [&](const DecodeFinding& found) -> std::optional<std::size_t> {
        if (found.kind != DecodeFinding::Kind::MissingField || found.path.empty()) return std::nullopt;
        const std::span<const std::string> owner(found.path.data(), found.path.size() - 1);
        for (std::size_t i = 0; i < scan.merges.size(); ++i) {
            const KeyScan::Merge& merge = scan.merges[i];
            if (std::ranges::equal(owner, owner_path(merge.key)) &&
                std::ranges::find(merge.fields, found.path.back()) != merge.fields.end()) {
                return i;
            }
        }
        return std::nullopt;
    };
    // A document whose top is no mapping: decoding says what is wrong.
    const bool root_failed = std::ranges::any_of(sink.findings, [](const DecodeFinding& found) {
        return found.kind == DecodeFinding::Kind::Decode && found.place != kNoIndex;
    });
    // What a lookup or an update raises for a field that a merge would have
    // given is the library text of the merge key's finding (the first such
    // field of its mapping, in the order decoding tests them).
    std::vector<std::optional<std::string>> merge_texts(scan.merges.size());
    for (auto& found : sink.findings) {
        if (const auto merge = merged_away(found)) {
            if (!merge_texts[*merge]) merge_texts[*merge] = from_yaml_error(std::move(found.error)).text();
            continue;
        }
        findings.push_back(maker.decoded(std::move(found)));
    }
    if (list.terminal_error) {
        CheckFinding syntax{CheckFinding::Kind::Syntax, list.terminal_error->text(),
                            from_yaml_error(YamlError(*list.terminal_error)).text()};
        if (const auto mark = list.terminal_error->position()) syntax.span = Span{*mark, *mark};
        findings.push_back(std::move(syntax));
    }

    const auto key_finding = [&](CheckFinding::Kind kind, const UnknownKey& key) {
        CheckFinding finding{kind};
        finding.span = maker.span_of(key.event);
        finding.place = key.place;
        finding.owner = key.owner;
        finding.key = key.key;
        finding.path = owner_path(key);
        if (key.place == KeyPlace::Reader) finding.reader = key.owner;
        finding.path.push_back(key.key);
        return finding;
    };
    for (const auto& key : scan.unknown_keys) findings.push_back(key_finding(CheckFinding::Kind::UnknownKey, key));
    for (std::size_t i = 0; i < scan.merges.size(); ++i) {
        CheckFinding finding = key_finding(CheckFinding::Kind::MergeKey, scan.merges[i].key);
        finding.merged = std::move(scan.merges[i].fields);
        finding.library_text = std::move(merge_texts[i]);
        findings.push_back(std::move(finding));
    }

    // The readers a lookup reads: those of the last `corvane` section, the
    // later of two with one id.
    std::unordered_map<std::string_view, const DecodedReader*> latest;
    for (const auto& reader : readers) {
        if (reader.section == kManifestKey) latest.insert_or_assign(reader.id, &reader);
    }
    std::vector<const DecodedReader*> used;
    for (const auto& reader : readers) {
        if (reader.section == kManifestKey && latest[reader.id] == &reader) used.push_back(&reader);
    }
    const bool has_section = has_manifest_key_in(list) || root_failed;
    for (const DecodedReader* reader : used) {
        // A field that failed holds nothing to judge: the rules that read it
        // are left out, every other rule is applied.
        const auto failed = [&](std::string_view name) {
            static const FieldNames<kReaderFieldCount> reader_fields(kReaderFields);
            const int index = reader_fields.index_of(name);
            return index >= 0 && (reader->failed >> index & 1) != 0;
        };
        const auto at_field = [&](CheckFinding&& finding, std::string_view name) {
            const std::size_t field = field_value(list, reader->value, name);
            finding.span = field < list.events.size() ? maker.span_of(field) : maker.span_of(reader->key);
            finding.path = {reader->section, std::string(kReadersSectionKey), reader->id, std::string(name)};
            finding.reader = reader->id;
            findings.push_back(std::move(finding));
        };
        auto broken = broken_rules(reader->reader);
        if (!reader->decoded) {
            std::erase_if(broken, [&](const BrokenRule& rule) { return std::ranges::any_of(fields_read(rule.rule), failed); });
        }
        if (!broken.empty()) {
            // The text that validate() raises, for a reader that a lookup returns.
            std::optional<std::string> library_text;
            if (reader->decoded) library_text = validate(reader->reader).error().text();
            for (const auto& rule : broken) {
                CheckFinding finding{CheckFinding::Kind::Validation, std::string(rule.message), library_text};
                finding.rule = rule_name(rule.rule);
                at_field(std::move(finding), rule.field);
            }
        }
        if (const auto refused = check_model_name(reader->reader); refused && !failed(kModelNameField)) {
            at_field({CheckFinding::Kind::EmptyModelName, std::string(*refused), std::string(*refused)},
                     kModelNameField);
        }
    }
    if (!has_section && !sink.halted && !list.terminal_error) {
        findings.push_back({CheckFinding::Kind::NoSection, std::string(kNoManifestSection),
                            ConfigError::serialization(std::string(kNoManifestSection)).text()});
    }

    // In the file's order; those without a position first.
    const auto place = [](const CheckFinding& f) {
        return f.span ? std::pair(f.span->start.line + 1, f.span->start.column) : std::pair(std::size_t{0}, std::size_t{0});
    };
    std::ranges::stable_sort(findings, [&](const CheckFinding& a, const CheckFinding& b) { return place(a) < place(b); });
    // A node reached twice through an alias (a server section that two
    // sections of one key share, say) fails the same way at the same place:
    // one finding.
    std::unordered_set<std::string> seen;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const CheckFinding& f = findings[i];
        bool repeated = false;
        using Kind = CheckFinding::Kind;
        if (f.kind == Kind::Decode || f.kind == Kind::InvalidValue || f.kind == Kind::MissingField ||
            f.kind == Kind::DuplicateKey) {
            const auto [line, column] = place(f);
            std::string key = std::to_string(line) + ':' + std::to_string(column) + ':' + f.message + '\0' +
                              f.library_text.value_or("");
            for (const auto& name : f.path) (key += '\0') += name;
            repeated = !seen.insert(std::move(key)).second;
        }
        if (!repeated) {
            if (kept != i) findings[kept] = std::move(findings[i]);
            ++kept;
        }
    }
    findings.resize(kept);
    return findings;
}

}  // namespace

std::vector<CheckFinding> check_findings(std::string_view text) {
    return findings_of(collect_events(text, EndMarks::Keep));
}

DocumentReading read_document(std::string_view text) {
    DocumentReading reading;
    auto collected = collect_events(text, EndMarks::Keep);
    if (!collected) return reading;
    reading.manifest = has_manifest_key_in(*collected);
    if (reading.manifest) reading.findings = findings_of(collected);
    reading.events = std::move(*collected);
    return reading;
}

std::optional<std::vector<CheckFinding>> check_manifest_findings(std::string_view text) {
    auto reading = read_document(text);
    if (!reading.manifest) return std::nullopt;
    return std::move(reading.findings);
}

bool has_manifest_key(std::string_view text) {
    auto collected = collect_events(text);
    return collected && has_manifest_key_in(*collected);
}


}  // namespace corvane
