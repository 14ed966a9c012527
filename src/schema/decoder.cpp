#include "schema/decoder.hpp"

#include <array>
#include <string>
#include <utility>

#include "schema/events.hpp"
#include "schema/node_reader.hpp"

namespace corvane {

namespace {

// The required fields of a table, one bit each.
template <class Table>
constexpr FieldMask required_fields(const Table& table) {
    FieldMask mask = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].required) mask |= FieldMask{1} << i;
    }
    return mask;
}

const FieldNames<kReaderFieldCount> kReaderNames(kReaderFields);
const FieldNames<kServerFieldCount> kServerNames(kServerFields);
const FieldNames<kSectionFields.size()> kSectionNames(kSectionFields);

constexpr FieldMask kReaderRequired = required_fields(kReaderFields);
constexpr FieldMask kSectionRequired = required_fields(kSectionFields);
constexpr FieldMask kAllServerFields = (FieldMask{1} << kServerFieldCount) - 1;

// The bindings of the records' tables onto the node reader.
class Decoder : NodeReader {
public:
    explicit Decoder(const EventList& list, const ReaderFilter* filter = nullptr)
        : NodeReader(list), list_(list), filter_(filter) {}

    YamlResult<void> read_reader(Node node, ReaderConfig& out) {
        return read_record(node, "struct ReaderConfig", kReaderNames, kReaderRequired, kReaderFields,
                           &ReaderField::member, out);
    }

    // The lookup form, every setting optional, and the update form, every
    // setting required.
    YamlResult<void> read_server(Node node, OptionAppConfig& out) {
        return read_record(node, "struct OptionAppConfig", kServerNames, 0, kServerFields, &ServerField::option, out);
    }
    YamlResult<void> read_server(Node node, AppConfig& out) {
        return read_record(node, "struct AppConfig", kServerNames, kAllServerFields, kServerFields, &ServerField::app,
                           out);
    }

    YamlResult<void> read_readers(Node node, ReaderMap& out) {
        if (checked_) return check_readers(node);
        if (!filter_ && event(node).kind() == EventKind::MappingStart) out.reserve(count_entries(node));
        return read_map(node, [&](std::string_view id, Node value) -> YamlResult<void> {
            if (filter_ && id != filter_->reader) {
                // Still decoded, so that every reader must be valid, but into a
                // scratch record whose strings keep their capacity.
                return read_reader(value, scratch_);
            }
            ReaderConfig reader;
            CORVANE_TRY(read_reader(value, reader));
            out.insert_or_assign(std::string(id), std::move(reader));
            return {};
        });
    }

    template <class Section>
    YamlResult<void> read_section(Node node, Section& out) {
        constexpr std::string_view expected = std::is_same_v<Section, ManifestConfig>
                                                  ? std::string_view("struct ManifestConfig")
                                                  : std::string_view("struct OptionManifestConfig");
        return read_struct(node, expected, kSectionNames, kSectionRequired, [&](std::size_t index, Node value) {
            // The fields in table order: the server section, then the readers.
            if (index != 0) return read_readers(value, out.readers_config);
            if (checked_) return check_server(value, out.server_config);
            return read_server(value, out.server_config);
        });
    }

    template <class Section>
    YamlResult<ManifestMap<Section>> read_document() {
        ManifestMap<Section> sections;
        if (no_document()) return sections;  // an empty document
        CORVANE_TRY_ASSIGN(node, root());
        CORVANE_TRY(read_map(node, [&](std::string_view key, Node value) -> YamlResult<void> {
            Section section;
            CORVANE_TRY(read_section(value, section));
            if (filter_ && key != filter_->section) return {};
            sections.insert_or_assign(std::string(key), std::move(section));
            return {};
        }));
        CORVANE_TRY(finish());
        return sections;
    }

    // A check's decoding: the update form, every failure to `sink`, every
    // reader that decodes kept.
    std::vector<DecodedReader> check_document(DecodeSink& sink) {
        collect_into(sink);
        std::vector<DecodedReader> readers;
        checked_ = &readers;
        if (no_document()) return readers;
        auto node = root();
        if (!node) return readers;  // the syntax error where the events end
        auto read = read_map(*node, [&](std::string_view, Node value) { return check_section(value); });
        if (!read && !sink.halted) note_document(std::move(read.error()), node->at);
        if (!sink.halted && events().more_documents) {
            note_document(YamlError::plain("deserializing from YAML containing more than one document is not supported"),
                          kNoIndex);
        }
        return readers;
    }

private:
    const EventList& events() const { return list_; }

    // A check's server settings, in the update form, and in the lookup form
    // too, which is not laxer in everything: a setting tagged !!null must
    // hold a null word there, and a server section that is no mapping is
    // named as the lookup's record. The lookup's first failure is noted
    // unless the update form's failures hold the same text.
    template <class Server>
    YamlResult<void> check_server(Node node, Server& out) {
        const std::size_t failures = failures_noted();
        auto update = read_server(node, out);
        OptionAppConfig lookup;
        auto read = without_collecting([&] { return read_server(node, lookup); });
        if (!read) {
            // The events ending early is the syntax error, reported once.
            const std::string text = read.error().text();
            bool noted = (!update && update.error().text() == text) ||
                         (events().terminal_error && events().terminal_error->text() == text);
            for (const DecodeFinding& found : failures_since(failures)) noted = noted || found.error.text() == text;
            if (!noted) note_failure(std::move(read.error()));
        }
        return update;
    }

    // A check's section: in the update form; a section that is no mapping
    // is named as the lookup's record too.
    YamlResult<void> check_section(Node node) {
        ManifestConfig section;
        auto read = read_section(node, section);
        const Event& e = event(node);
        const bool empty = e.kind() == EventKind::Scalar && e.style() == ScalarStyle::Plain && e.text_length() == 0;
        if (!read && !halted() && e.kind() != EventKind::MappingStart && !empty) {
            note_failure(invalid_type(node, "struct OptionManifestConfig"));
        }
        return read;
    }

    // A check's readers: each decoded on its own, and kept with whether it
    // decoded without a failure.
    YamlResult<void> check_readers(Node node) {
        return read_map(node, [&](std::string_view id, Node value) -> YamlResult<void> {
            const std::size_t key = current_key();
            const std::size_t failures = failures_noted();
            ReaderConfig reader;
            CORVANE_TRY(read_reader(value, reader));
            // A failure under the reader's path names its field next: the
            // reader's own failures (a key that is no scalar) name none.
            const std::size_t depth = path_keys().size();
            FieldMask failed = 0;
            for (const DecodeFinding& found : failures_since(failures)) {
                if (found.path.size() <= depth) continue;
                if (const int index = kReaderNames.index_of(found.path[depth]); index >= 0) {
                    failed |= FieldMask{1} << index;
                }
            }
            checked_->push_back({std::string(path_keys().front()), std::string(id), std::move(reader), key, value.at,
                                 failures_noted() == failures, failed});
            return {};
        });
    }

    // A record by its table: each field's value is read into the member that
    // the row's `member` names (a member pointer of the row type).
    template <std::size_t N, class Table, class Member, class Record>
    YamlResult<void> read_record(Node node, std::string_view expected, const FieldNames<N>& names,
                                 FieldMask required, const Table& table, Member member, Record& out) {
        return read_struct(node, expected, names, required, [&](std::size_t index, Node value) {
            const auto& field = table[index];
            return std::visit([&](auto m) { return read_value(value, out.*m, field.width); }, field.*member);
        });
    }

    const EventList& list_;
    const ReaderFilter* filter_;
    ReaderConfig scratch_;
    std::vector<DecodedReader>* checked_ = nullptr;  // a check's readers
};

}  // namespace

template <class Section>
YamlResult<ManifestMap<Section>> decode_manifest(const EventList& events) {
    Decoder decoder(events);
    return decoder.read_document<Section>();
}

template YamlResult<ManifestMap<ManifestConfig>> decode_manifest(const EventList&);
template YamlResult<ManifestMap<OptionManifestConfig>> decode_manifest(const EventList&);

template <class Section>
YamlResult<ManifestMap<Section>> parse_manifest_yaml(std::string_view text) {
    CORVANE_TRY_ASSIGN(events, collect_events(text));
    return decode_manifest<Section>(events);
}

template YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view);
template YamlResult<ManifestMap<ManifestConfig>> parse_manifest_yaml(std::string_view);

std::vector<DecodedReader> check_decode(const EventList& list, DecodeSink& sink) {
    Decoder decoder(list);
    return decoder.check_document(sink);
}

YamlResult<ManifestMap<OptionManifestConfig>> parse_manifest_yaml(std::string_view text, const ReaderFilter& filter) {
    CORVANE_TRY_ASSIGN(events, collect_events(text));
    Decoder decoder(events, &filter);
    return decoder.read_document<OptionManifestConfig>();
}

}  // namespace corvane
