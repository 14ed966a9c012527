#include "schema/writer.hpp"

#include <yaml.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "schema/scalar.hpp"

namespace corvane {

namespace {

class Emitter {
public:
    // Running out of memory inside libyaml is an allocation failure like any other.
    Emitter() {
        if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
        yaml_emitter_set_output(&emitter_, &Emitter::write_handler, &out_);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_width(&emitter_, -1);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    bool ok() const { return ok_; }
    std::string take() { return std::move(out_); }

    YamlError error() const {
        return YamlError::library(emitter_.problem != nullptr ? emitter_.problem : "emitter error", 0, {}, nullptr,
                                  {});
    }

    void stream_start() {
        yaml_event_t event;
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        emit(event);
    }
    void document_start() {
        yaml_event_t event;
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        emit(event);
    }
    void document_end() {
        yaml_event_t event;
        yaml_document_end_event_initialize(&event, 1);
        emit(event);
    }
    void mapping_start() {
        yaml_event_t event;
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE);
        emit(event);
    }
    void mapping_end() {
        yaml_event_t event;
        yaml_mapping_end_event_initialize(&event);
        emit(event);
    }
    void scalar(std::string_view value, yaml_scalar_style_t style) {
        if (!ok_) return;
        yaml_event_t event;
        if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                          static_cast<int>(value.size()), 1, 1, style)) {
            // It copies the value, and fails only for want of memory or on text
            // that is not UTF-8, which no text of a record is.
            throw std::bad_alloc();
        }
        emit(event);
    }
    void plain(std::string_view value) { scalar(value, YAML_PLAIN_SCALAR_STYLE); }
    void number(std::uint64_t value) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        plain(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    }
    void boolean(bool value) { plain(value ? "true" : "false"); }
    // A field name: an identifier that every style analysis leaves plain.
    void key(std::string_view name) { scalar(name, YAML_ANY_SCALAR_STYLE); }
    // The text rule's request; the emitter carries it out by its own analysis.
    void text(std::string_view value) {
        static constexpr yaml_scalar_style_t kStyles[] = {YAML_ANY_SCALAR_STYLE, YAML_SINGLE_QUOTED_SCALAR_STYLE,
                                                          YAML_DOUBLE_QUOTED_SCALAR_STYLE, YAML_LITERAL_SCALAR_STYLE};
        scalar(value, kStyles[static_cast<int>(scalar::requested_style(value))]);
    }

private:
    static int write_handler(void* data, unsigned char* buffer, std::size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    void emit(yaml_event_t& event) {
        if (!ok_) {
            yaml_event_delete(&event);
            return;
        }
        // The emitter takes the event over, also when it fails.
        if (!yaml_emitter_emit(&emitter_, &event)) {
            if (emitter_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
            ok_ = false;
        }
    }

    yaml_emitter_t emitter_;
    std::string out_;
    bool ok_ = true;
};

// Writes the document's text directly, for the documents whose bytes it is
// sure of: those whose texts the emitter writes on one line, plain or
// quoted, with their keys implicit. For anything else (a literal block, a
// "? " key) it gives up (ok() is false) and the emitter writes the document.
class DirectWriter {
public:
    // Room for the usual size of a document of `readers` readers (all their
    // fields written), so the text is seldom copied as it grows.
    explicit DirectWriter(std::size_t readers) { out_.reserve(4096 + 768 * readers); }

    bool ok() const { return ok_; }
    std::string take() { return std::move(out_); }

    void mapping_start() {
        if (depth_ > 0) out_ += '\n';
        ++depth_;
        key_pending_ = false;
    }
    // The emitter writes an empty mapping as "{}", which is left to it.
    void mapping_end() { --depth_; }
    void plain(std::string_view value) { put_value(value); }
    void number(std::uint64_t value) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        plain(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    }
    void boolean(bool value) { plain(value ? "true" : "false"); }
    void key(std::string_view name) { put_key(name); }
    void text(std::string_view value) {
        if (!ok_) return;
        const bool key = !key_pending_;
        // The emitter writes a long or multi-line key after "? ", and a
        // single-quoted text with a line break over lines: left to it.
        if (key && !scalar::is_simple_key(value)) {
            ok_ = false;
            return;
        }
        const auto style = scalar::emitted_style(value, scalar::requested_style(value), {.flow = false, .key = key});
        if (style == scalar::TextStyle::Literal) {
            put_literal(value);
            return;
        }
        if (style == scalar::TextStyle::SingleQuoted && scalar::has_line_break(value)) {
            ok_ = false;
            return;
        }
        std::string_view written = value;
        if (style != scalar::TextStyle::Plain) {
            quoted_.clear();
            scalar::append_quoted(quoted_, value, style);
            written = quoted_;
        }
        key ? put_key(written) : put_value(written);
    }

private:
    // A value as a literal block, as the emitter writes one: `|`, an
    // indentation hint where the text starts with a blank or a break, `-`
    // where it does not end in a line feed, then its lines, each indented
    // under the key (empty lines left empty). Left to the emitter: a text
    // that ends in two line feeds or more (kept with `+`, after which the
    // emitter may end the document otherwise), and one with other line
    // breaks.
    void put_literal(std::string_view value) {
        if (value.ends_with("\n\n") || value == "\n" || value.find_first_of('\r') != std::string_view::npos ||
            value.find("\xC2\x85") != std::string_view::npos || value.find("\xE2\x80\xA8") != std::string_view::npos ||
            value.find("\xE2\x80\xA9") != std::string_view::npos) {
            ok_ = false;
            return;
        }
        out_ += " |";
        if (value.front() == ' ' || value.front() == '\n') out_ += '2';
        if (!value.ends_with('\n')) out_ += '-';
        out_ += '\n';
        const std::size_t width = 2 * static_cast<std::size_t>(depth_);
        for (std::size_t at = 0; at < value.size();) {
            const std::size_t end = std::min(value.find('\n', at), value.size());
            if (end > at) {
                out_.append(width, ' ');
                out_.append(value.substr(at, end - at));
            }
            out_ += '\n';
            at = end + 1;
        }
        key_pending_ = false;
    }

    void indent() { out_.append(2 * static_cast<std::size_t>(depth_ - 1), ' '); }

    void put_key(std::string_view key) {
        if (!ok_) return;
        indent();
        out_ += key;
        out_ += ':';
        key_pending_ = true;
    }

    void put_value(std::string_view value) {
        if (!ok_) return;
        out_ += ' ';
        out_ += value;
        out_ += '\n';
        key_pending_ = false;
    }

    std::string out_;
    std::string quoted_;
    int depth_ = 0;
    bool key_pending_ = false;  // a key has been written and waits for its value
    bool ok_ = true;
};

// One value, by its type: an unset optional is written as null.
template <class Writer>
void write_value(Writer& e, const std::string& value) {
    e.text(value);
}
template <class Writer>
void write_value(Writer& e, bool value) {
    e.boolean(value);
}
template <class Writer, class T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
void write_value(Writer& e, T value) {
    e.number(value);
}
template <class Writer, class T>
void write_value(Writer& e, const std::optional<T>& value) {
    if (value) {
        write_value(e, *value);
    } else {
        e.plain("null");
    }
}

// A record as a block mapping of all its fields, in table order; the row's
// `member` names the member of the record (a member pointer of the row type).
template <class Writer, class Record, class Table, class Member>
void write_record(Writer& e, const Record& record, const Table& table, Member member) {
    e.mapping_start();
    for (const auto& field : table) {
        e.key(field.name);
        std::visit([&](auto m) { write_value(e, record.*m); }, field.*member);
    }
    e.mapping_end();
}

// The document {key: section} through either writer.
template <class Writer>
void write_document(Writer& e, std::string_view key, const ManifestConfig& section) {
    e.mapping_start();
    e.text(key);
    e.mapping_start();
    e.key(kServerSectionKey);
    write_record(e, section.server_config, kServerFields, &ServerField::app);
    e.key(kReadersSectionKey);
    e.mapping_start();
    for (const auto& [id, reader] : section.readers_config) {
        e.text(id);
        write_record(e, reader, kReaderFields, &ReaderField::member);
    }
    e.mapping_end();
    e.mapping_end();
    e.mapping_end();
}

}  // namespace

YamlResult<std::string> write_manifest_yaml(std::string_view key, const ManifestConfig& section, WriterSource source) {
    if (source == WriterSource::Any && direct_writer_enabled() && !section.readers_config.empty()) {
        DirectWriter direct(section.readers_config.size());
        write_document(direct, key, section);
        if (direct.ok()) return direct.take();
    }
    Emitter e;
    e.stream_start();
    e.document_start();
    write_document(e, key, section);
    e.document_end();
    if (!e.ok()) return std::unexpected(e.error());
    return e.take();
}

namespace {
std::atomic<bool> direct_writer_switch{true};
}  // namespace

bool direct_writer_enabled() { return direct_writer_switch.load(std::memory_order_relaxed); }

void set_direct_writer_enabled(bool enabled) { direct_writer_switch.store(enabled, std::memory_order_relaxed); }

}  // namespace corvane
