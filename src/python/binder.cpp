#include "python/binder.hpp"

#include "python/convert.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::py {

namespace {

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// 'a', 'a' and 'b', or 'a', 'b' and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += i + 1 == names.size() ? " and " : ", ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void raise_missing(const std::string& full_name, const char* kind, const std::vector<std::string_view>& names) {
    raise_type_error(full_name + " missing " + std::to_string(names.size()) + " required " + kind + " " +
                     (names.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(names));
}

}  // namespace

std::string Signature::full_name() const {
    std::string out;
    if (class_name != nullptr) {
        out += class_name;
        out += '.';
    }
    out += name;
    out += "()";
    return out;
}

void raise_too_many_positional(const std::string& full_name, std::size_t required, std::size_t count,
                               std::size_t given) {
    std::string message = full_name + " takes ";
    if (required == count) {
        message += std::to_string(count);
    } else {
        message += "from " + std::to_string(required) + " to " + std::to_string(count);
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise_type_error(message);
}

bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t positional = signature.parameters.size();
    const std::size_t total = positional + signature.keyword_only.size();
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;

    const auto given = static_cast<std::size_t>(nargs);
    if (given > positional) {
        raise_too_many_positional(signature.full_name(), signature.required, positional, given);
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

    std::vector<std::string_view> positional_only_as_keyword;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        // Names are compared as Python strings: a name without UTF-8 form
        // (a lone surrogate) is just another unexpected keyword.
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = total;
        const char* name = nullptr;
        for (std::size_t i = 0; i < total; ++i) {
            const char* candidate = i < positional ? signature.parameters[i] : signature.keyword_only[i - positional].name;
            if (PyUnicode_CompareWithASCIIString(key, candidate) == 0) {
                slot = i;
                name = candidate;
                break;
            }
        }
        if (slot == total) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.full_name().c_str(),
                         key);
            return false;
        }
        if (slot < signature.positional_only) {
            positional_only_as_keyword.push_back(name);
            continue;
        }
        if (out[slot] != nullptr) {
            raise_type_error(signature.full_name() + " got multiple values for argument '" + name + "'");
            return false;
        }
        out[slot] = args[nargs + k];
    }
    if (!positional_only_as_keyword.empty()) {
        raise_type_error(signature.full_name() +
                         " got some positional-only arguments passed as keyword arguments: " +
                         quoted_list(positional_only_as_keyword));
        return false;
    }

    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) missing.push_back(signature.parameters[i]);
    }
    if (!missing.empty()) {
        raise_missing(signature.full_name(), "positional", missing);
        return false;
    }
    for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
        if (signature.keyword_only[i].required && out[positional + i] == nullptr) {
            missing.push_back(signature.keyword_only[i].name);
        }
    }
    if (!missing.empty()) {
        raise_missing(signature.full_name(), "keyword", missing);
        return false;
    }
    return true;
}

bool bind_with_texts(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out, std::initializer_list<std::string_view*> texts) {
    if (!bind(signature, args, nargs, kwnames, out)) return false;
    std::size_t i = 0;
    for (std::string_view* text : texts) {
        if (out[i] != nullptr && !to_text_argument(out[i], signature.parameters[i], *text)) return false;
        ++i;
    }
    return true;
}

}  // namespace corvane::py
