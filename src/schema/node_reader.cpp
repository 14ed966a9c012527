#include "schema/node_reader.hpp"

namespace corvane {

NodeReader::NodeReader(const EventList& list) : list_(list), cursor_(list) {}

YamlResult<void> NodeReader::finish() const {
    if (list_.terminal_error) return std::unexpected(*list_.terminal_error);
    if (list_.more_documents) {
        return std::unexpected(
            YamlError::plain("deserializing from YAML containing more than one document is not supported"));
    }
    return {};
}

// ---- errors ----------------------------------------------------------------

YamlError NodeReader::stop_error(Stop stop) const {
    if (stop == Stop::AliasBudget) return YamlError::plain("repetition limit exceeded");
    return end_of_events();
}

YamlError NodeReader::end_of_events() const {
    if (list_.terminal_error) return *list_.terminal_error;
    return YamlError::plain("EOF while parsing a value");
}

std::string NodeReader::path() const {
    std::string out;
    for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i != 0) out += '.';
        out += path_[i];
    }
    return out;
}

YamlError NodeReader::error_at(std::string message, Mark mark) const {
    // The root has no path; an empty top-level key has the empty one.
    return YamlError::decode(std::move(message), path_.empty() ? std::nullopt : std::optional(path()), mark);
}

YamlError NodeReader::invalid_type(Node node, std::string_view expected) const {
    std::string message = "invalid type: ";
    const Event& e = event(node);
    if (e.kind() == EventKind::SequenceStart) {
        message += "sequence";
    } else if (e.kind() == EventKind::MappingStart) {
        message += "map";
    } else if (e.style() == ScalarStyle::Plain || e.tag() != ScalarTag::None) {
        scalar::describe_plain(message, text(node));
    } else {
        scalar::describe_string(message, text(node));
    }
    message += ", expected ";
    message += expected;
    return error_at(std::move(message), e.mark());
}

// ---- a check's findings -----------------------------------------------------

void NodeReader::note(DecodeFinding::Kind kind, YamlError error, std::size_t place, std::string_view field,
                      std::size_t other) {
    DecodeFinding finding{kind, std::move(error), {}, place, keys_.empty() ? kNoIndex : keys_.back(),
                          other};
    finding.path.reserve(path_.size() + 1);
    for (std::string_view key : path_) finding.path.emplace_back(key);
    if (!field.empty()) finding.path.emplace_back(field);
    sink_->findings.push_back(std::move(finding));
}

void NodeReader::halt(Stop stop, const YamlError& error) {
    if (sink_->halted) return;
    sink_->halted = true;
    // The events ending early is the syntax error where they end, which the
    // check reports once; anything else is a failure of its own.
    if (stop == Stop::EventsEnd && list_.terminal_error) return;
    sink_->findings.push_back({DecodeFinding::Kind::Decode, error, {}, kNoIndex,
                               kNoIndex, kNoIndex});
}

// ---- scalars ---------------------------------------------------------------

bool NodeReader::is_empty_plain(Node node) const {
    const Event& e = event(node);
    return e.kind() == EventKind::Scalar && e.style() == ScalarStyle::Plain && e.text_length() == 0;
}

YamlResult<bool> NodeReader::is_null(Node node) const {
    const Event& e = event(node);
    if (e.kind() != EventKind::Scalar || e.style() != ScalarStyle::Plain) return false;
    const std::string_view t = text(node);
    if (e.tag() == ScalarTag::None) return t.empty() || scalar::is_null_word(t);
    if (e.tag() != ScalarTag::Null) return false;
    if (scalar::is_null_word(t)) return true;
    std::string message = "invalid value: ";
    scalar::describe_string(message, t);
    message += ", expected null";
    return std::unexpected(error_at(std::move(message), e.mark()));
}

YamlResult<void> NodeReader::read_text(Node node, std::string& out) const {
    if (event(node).kind() != EventKind::Scalar) return std::unexpected(invalid_type(node, "a string"));
    out.assign(text(node));
    return {};
}

YamlResult<std::uint64_t> NodeReader::read_unsigned(Node node, scalar::IntWidth width) const {
    const Event& e = event(node);
    const bool numeric =
        e.kind() == EventKind::Scalar &&
        (e.style() == ScalarStyle::Plain || (e.style() == ScalarStyle::Literal && e.tag() == ScalarTag::Int));
    if (numeric) {
        if (const auto value = scalar::parse_unsigned(text(node))) {
            if (auto message = scalar::width_error(*value, width)) {
                return std::unexpected(error_at(std::move(*message), e.mark()));
            }
            return *value;
        }
    }
    return std::unexpected(invalid_type(node, width.name));
}

YamlResult<bool> NodeReader::read_bool(Node node) const {
    const Event& e = event(node);
    const bool candidate =
        e.kind() == EventKind::Scalar &&
        (e.style() == ScalarStyle::Plain || (e.style() == ScalarStyle::Literal && e.tag() == ScalarTag::Bool));
    if (candidate) {
        if (const auto value = scalar::parse_bool(text(node))) return *value;
    }
    return std::unexpected(invalid_type(node, "a boolean"));
}

}  // namespace corvane
