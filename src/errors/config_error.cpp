#include "errors/config_error.hpp"

#include <cstdio>

namespace corvane {

// A switch, so that a new kind without a prefix does not compile quietly
// (-Wswitch).
std::string_view ConfigError::prefix(Kind kind) {
    switch (kind) {
        case ConfigError::Kind::MissingConfig: return "Missing Config: ";
        case ConfigError::Kind::InvalidValue: return "Invalid Value: ";
        case ConfigError::Kind::FileNotFound: return "File Not Found on path: ";
        case ConfigError::Kind::ConfigBuilder: return "Error with Config Builder: ";
        // The doubled "Error" and "::" are the text users and their tools match; they stay.
        case ConfigError::Kind::Serialization: return "Error Error Serializing/Deserializing:: ";
        case ConfigError::Kind::Validation: return "Validation Errors: ";
        case ConfigError::Kind::WriteFile: return "Error Writing to file: ";
    }
    return {};
}

namespace {

void append_position(std::string& out, Mark mark) {
    out += " at line ";
    out += std::to_string(mark.line + 1);
    out += " column ";
    out += std::to_string(mark.column + 1);
}

// Line 0, column 0 stands for "no position", so a fault at the very first
// character of the document prints no position either. The texts users see
// are fixed that way, and it stays.
bool is_set(Mark mark) { return mark.line != 0 || mark.column != 0; }

}  // namespace

ConfigError ConfigError::validation(std::vector<ValidationError> findings) {
    ConfigError error(Kind::Validation, {});
    error.findings_ = std::move(findings);
    return error;
}

std::string ConfigError::text() const {
    std::string out(prefix(kind_));
    if (kind_ == Kind::Validation) {
        out += debug_render(findings_);
    } else {
        out += message_;
    }
    return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        bool control = false;
        if (c < 0x20 || c == 0x7f) {
            code = c;
            control = true;
        } else if (c == 0xc2 && i + 1 < text.size()) {
            // U+0080..U+009F are the C1 control characters.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                code = next;
                control = true;
                ++i;
            }
        }
        if (control) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string debug_render(const std::vector<ValidationError>& findings) {
    std::string out = "[";
    bool first = true;
    for (const auto& finding : findings) {
        if (!first) out += ", ";
        first = false;
        out += "ValidationError { field: ";
        if (finding.field.kind == Where::Kind::All) {
            out += "All";
        } else {
            out += "Field(";
            append_debug_quoted(out, finding.field.field);
            out += ')';
        }
        out += ", error_type: ";
        if (finding.error_type.kind == ErrorType::Kind::RequiredMissing) {
            out += "RequiredMissing";
        } else {
            out += "Invalid(";
            append_debug_quoted(out, finding.error_type.message);
            out += ')';
        }
        out += " }";
    }
    out += ']';
    return out;
}

YamlError YamlError::library(const char* problem, std::size_t problem_offset, Mark problem_mark,
                             const char* context, Mark context_mark) {
    std::string out = problem != nullptr ? problem : "unknown libyaml error";
    if (is_set(problem_mark)) {
        append_position(out, problem_mark);
    } else if (problem_offset != 0) {
        out += " at position ";
        out += std::to_string(problem_offset);
    }
    if (context != nullptr) {
        out += ", ";
        out += context;
        if (is_set(context_mark) &&
            (context_mark.line != problem_mark.line || context_mark.column != problem_mark.column)) {
            append_position(out, context_mark);
        }
    }
    YamlError error(std::move(out), std::nullopt, std::nullopt);
    if (is_set(problem_mark)) error.library_mark_ = problem_mark;
    return error;
}

std::string YamlError::text() const {
    std::string out;
    if (path_) {
        out.reserve(path_->size() + 2 + message_.size() + 32);
        out += *path_;
        out += ": ";
    }
    out += message_;
    if (mark_ && is_set(*mark_)) append_position(out, *mark_);
    return out;
}

std::string YamlError::text_without_position() const {
    std::string out;
    if (path_) {
        out += *path_;
        out += ": ";
    }
    out += message_;
    return out;
}

ConfigError from_yaml_error(YamlError&& error) { return ConfigError::serialization(error.text()); }

}  // namespace corvane
