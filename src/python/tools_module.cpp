// The private module corvane_config_tools._tools of the project's tools (the
// command-line tool, the check API, the language server): what they need
// beyond the public module (the field tables, the check, the edits, the
// reading of a text for the server), made by the public module's library.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/fault_barrier.hpp"
#include "python/interpreter_lock.hpp"
#include "schema/fast_scanner.hpp"
#include "schema/finding_codes.hpp"
#include "schema/line_index.hpp"
#include "schema/manifest.hpp"
#include "schema/manifest_check.hpp"
#include "schema/manifest_edit.hpp"
#include "schema/scalar.hpp"
#include "schema/validate.hpp"
#include "schema/writer.hpp"

namespace corvane::py {

namespace {

constexpr const char* kPathParameter[] = {"path"};

const Signature kReaderIdsSignature{nullptr, "reader_ids", kPathParameter, 0, 1};

PyObject* reader_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[1];
        std::string_view path;
        if (!bind_with_texts(kReaderIdsSignature, args, nargs, kwnames, bound, {&path})) return nullptr;
        auto section = without_interpreter_lock(
            [&](const auto& wait) { return read_from_manifest_yaml(std::string(path), wait); });
        if (!section) {
            raise_config_error(section.error());
            return nullptr;
        }
        Ref ids = Ref::steal(PyList_New(0));
        if (!ids) return nullptr;
        for (const auto& entry : section->readers_config) {
            Ref id = Ref::steal(new_text(entry.first));
            if (!id || PyList_Append(ids.get(), id.get()) != 0) return nullptr;
        }
        return ids.release();
    });
}

// ---- the field tables ---------------------------------------------------

// A dict from (key, value) pairs whose values are new references (null after
// a failed call, which fails the whole).
PyObject* new_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref dict = Ref::steal(PyDict_New());
    bool ok = static_cast<bool>(dict);
    for (const auto& [key, value] : items) {
        Ref owned = Ref::steal(value);
        // Not PyDict_SetItemString: it makes each key an immortal interned text.
        Ref name = ok && owned ? Ref::steal(PyUnicode_FromString(key)) : Ref();
        if (ok) ok = name && PyDict_SetItem(dict.get(), name.get(), owned.get()) == 0;
    }
    return ok ? dict.release() : nullptr;
}

PyObject* new_bool(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

PyObject* new_integer_or_none(std::uint64_t max) {
    return max == 0 ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(max);
}

PyObject* new_text_or_none(std::string_view text) { return text.empty() ? Py_NewRef(Py_None) : new_text(text); }

// A tuple of one item per table row, made by `make(row)`.
template <class Table, class Make>
PyObject* new_row_tuple(const Table& table, Make&& make) {
    Ref rows = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(table.size())));
    if (!rows) return nullptr;
    for (std::size_t i = 0; i < table.size(); ++i) {
        PyObject* row = make(table[i]);
        if (row == nullptr) return nullptr;
        PyTuple_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
    }
    return rows.release();
}

// The reader fields in declaration order: name, description, kind ("text" or
// "integer"), type (the integer's name in messages), maximum, required,
// keyword (whether ReaderConfig(**kwargs) sets it), none_unsets (whether the
// keyword None leaves it unset), exported (whether dict_without_optionals()
// holds it when set) and switch (an integer that is 1 or 0).
PyObject* reader_field_rows() {
    return new_row_tuple(kReaderFields, [](const ReaderField& field) {
        return new_dict({
            {"name", new_text(field.name)},
            {"description", new_text(field.description)},
            {"kind", new_text(std::visit([](auto m) { return value_kind_of(m); }, field.member))},
            {"type", new_text_or_none(field.width.name)},
            {"maximum", new_integer_or_none(field.width.max)},
            {"required", new_bool(field.required)},
            {"keyword", new_bool(field.keyword)},
            {"none_unsets", new_bool(field.none_unsets)},
            {"exported", new_bool(field.exported)},
            {"switch", new_bool(field.zero_or_one)},
        });
    });
}

// The server settings in the update form's order: name, description, kind
// ("boolean", "integer" or "text"), type and maximum as for the readers.
PyObject* server_field_rows() {
    return new_row_tuple(kServerFields, [](const ServerField& field) {
        return new_dict({
            {"name", new_text(field.name)},
            {"description", new_text(field.description)},
            {"kind", new_text(std::visit([](auto m) { return value_kind_of(m); }, field.app))},
            {"type", new_text_or_none(field.width.name)},
            {"maximum", new_integer_or_none(field.width.max)},
        });
    });
}

// The fields of a manifest section, in order: name, description, required.
PyObject* section_field_rows() {
    return new_row_tuple(kSectionFields, [](const SectionField& field) {
        return new_dict({
            {"name", new_text(field.name)},
            {"description", new_text(field.description)},
            {"required", new_bool(field.required)},
        });
    });
}

// The text in front of each kind of error's message, by kind.
PyObject* error_prefixes() {
    using Kind = ConfigError::Kind;
    return new_dict({
        {"missing_config", new_text(ConfigError::prefix(Kind::MissingConfig))},
        {"invalid_value", new_text(ConfigError::prefix(Kind::InvalidValue))},
        {"file_not_found", new_text(ConfigError::prefix(Kind::FileNotFound))},
        {"config_builder", new_text(ConfigError::prefix(Kind::ConfigBuilder))},
        {"serialization", new_text(ConfigError::prefix(Kind::Serialization))},
        {"validation", new_text(ConfigError::prefix(Kind::Validation))},
        {"write_file", new_text(ConfigError::prefix(Kind::WriteFile))},
    });
}

// ---- check ----------------------------------------------------------------

// A 1-based (line, column), or (None, None).
void set_position(PyObject*& line, PyObject*& column, const std::optional<Mark>& mark) {
    if (mark) {
        line = PyLong_FromSize_t(mark->line + 1);
        column = PyLong_FromSize_t(mark->column + 1);
    } else {
        line = Py_NewRef(Py_None);
        column = Py_NewRef(Py_None);
    }
}

PyObject* key_place_name(KeyPlace place) {
    switch (place) {
        case KeyPlace::Section: return new_text("section");
        case KeyPlace::Server: return new_text("server");
        case KeyPlace::Reader: return new_text("reader");
    }
    return new_text("section");
}

// A list of dicts: place ("section", "server" or "reader"), owner, key, line, column.
PyObject* new_unknown_keys(const std::vector<UnknownKey>& keys) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& key : keys) {
        PyObject* line;
        PyObject* column;
        set_position(line, column, key.mark);
        Ref item = Ref::steal(new_dict({
            {"place", key_place_name(key.place)},
            {"owner", new_text(key.owner)},
            {"key", new_text(key.key)},
            {"line", line},
            {"column", column},
        }));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

// ---- check_findings -------------------------------------------------------

const char* finding_kind_name(CheckFinding::Kind kind) {
    using Kind = CheckFinding::Kind;
    switch (kind) {
        case Kind::Syntax: return "syntax";
        case Kind::NoSection: return "no_section";
        case Kind::Decode: return "decode";
        case Kind::InvalidValue: return "invalid_value";
        case Kind::MissingField: return "missing_field";
        case Kind::DuplicateKey: return "duplicate_key";
        case Kind::UnknownKey: return "unknown_key";
        case Kind::MergeKey: return "merge_key";
        case Kind::Validation: return "validation";
        case Kind::EmptyModelName: return "empty_model_name";
    }
    return "decode";
}

PyObject* new_line_or_none(const std::optional<Span>& span, bool end) {
    if (!span) return Py_NewRef(Py_None);
    const Mark& mark = end ? span->end : span->start;
    return PyLong_FromSize_t(mark.line + 1);
}

PyObject* new_column_or_none(const std::optional<Span>& span, bool end) {
    if (!span) return Py_NewRef(Py_None);
    const Mark& mark = end ? span->end : span->start;
    return PyLong_FromSize_t(mark.column + 1);
}

PyObject* new_texts(const std::vector<std::string>& texts) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = new_text(texts[i]);
        if (!text) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text);
    }
    return tuple.release();
}

PyObject* new_finding(const CheckFinding& finding) {
    const bool keyed = finding.kind == CheckFinding::Kind::UnknownKey || finding.kind == CheckFinding::Kind::MergeKey;
    return new_dict({
        {"kind", new_text(finding_kind_name(finding.kind))},
        {"message", new_text(finding.message)},
        {"text", finding.library_text ? new_text(*finding.library_text) : Py_NewRef(Py_None)},
        {"line", new_line_or_none(finding.span, false)},
        {"column", new_column_or_none(finding.span, false)},
        {"end_line", new_line_or_none(finding.span, true)},
        {"end_column", new_column_or_none(finding.span, true)},
        {"path", new_texts(finding.path)},
        {"reader", finding.reader ? new_text(*finding.reader) : Py_NewRef(Py_None)},
        {"place", keyed ? key_place_name(finding.place) : Py_NewRef(Py_None)},
        {"owner", keyed ? new_text(finding.owner) : Py_NewRef(Py_None)},
        {"key", keyed ? new_text(finding.key) : Py_NewRef(Py_None)},
        {"merged", new_texts(finding.merged)},
        {"rule", finding.rule.empty() ? Py_NewRef(Py_None) : new_text(finding.rule)},
    });
}

constexpr const char* kTextParameter[] = {"text"};
constexpr const char* kCheckFindingsParameters[] = {"text", "manifests_only"};
const Signature kCheckFindingsSignature{nullptr, "check_findings", kCheckFindingsParameters, 0, 1};

PyObject* check_findings_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[2];
        std::string_view text;
        if (!bind_with_texts(kCheckFindingsSignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        int manifests_only = 0;
        if (bound[1] != nullptr && (manifests_only = PyObject_IsTrue(bound[1])) < 0) return nullptr;
        // The caller holds the text's object meanwhile.
        const auto checked = without_interpreter_lock([&](const auto&) -> std::optional<std::vector<CheckFinding>> {
            if (manifests_only) return check_manifest_findings(text);
            return check_findings(text);
        });
        if (!checked) Py_RETURN_NONE;
        const auto& findings = *checked;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < findings.size(); ++i) {
            PyObject* item = new_finding(findings[i]);
            if (!item) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

const Signature kHasManifestKeySignature{nullptr, "has_manifest_key", kTextParameter, 0, 1};

PyObject* has_manifest_key_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[1];
        std::string_view text;
        if (!bind_with_texts(kHasManifestKeySignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        const bool found = without_interpreter_lock([&](const auto&) { return has_manifest_key(text); });
        return new_bool(found);
    });
}

// ---- read_document --------------------------------------------------------

constexpr const char* kEventsCapsule = "corvane_config.events";

void free_events(PyObject* capsule) {
    delete static_cast<EventList*>(PyCapsule_GetPointer(capsule, kEventsCapsule));
}

const Signature kReadDocumentSignature{nullptr, "read_document", kTextParameter, 0, 1};

PyObject* read_document_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[1];
        std::string_view text;
        if (!bind_with_texts(kReadDocumentSignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        // The caller holds the text's object meanwhile.
        auto reading = without_interpreter_lock([&](const auto&) { return read_document(text); });
        Ref findings = Ref::steal(reading.manifest ? PyList_New(static_cast<Py_ssize_t>(reading.findings.size()))
                                                   : Py_NewRef(Py_None));
        if (!findings) return nullptr;
        if (reading.manifest) {
            for (std::size_t i = 0; i < reading.findings.size(); ++i) {
                PyObject* item = new_finding(reading.findings[i]);
                if (!item) return nullptr;
                PyList_SET_ITEM(findings.get(), static_cast<Py_ssize_t>(i), item);
            }
        }
        Ref events = Ref::steal(Py_NewRef(Py_None));
        if (reading.events) {
            auto owned = std::make_unique<EventList>(std::move(*reading.events));
            events = Ref::steal(PyCapsule_New(owned.get(), kEventsCapsule, free_events));
            if (!events) return nullptr;
            owned.release();
        }
        return PyTuple_Pack(3, reading.manifest ? Py_True : Py_False, findings.get(), events.get());
    });
}

const char* node_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Scalar: return "scalar";
        case EventKind::MappingStart: return "map";
        case EventKind::SequenceStart: return "seq";
        case EventKind::Alias: return "alias";
        case EventKind::MappingEnd:
        case EventKind::SequenceEnd: return "end";
    }
    return "end";
}

PyObject* document_events(PyObject*, PyObject* capsule) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* list = static_cast<const EventList*>(PyCapsule_GetPointer(capsule, kEventsCapsule));
        if (list == nullptr) return nullptr;
        const std::size_t count = list->events.size();
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!out) return nullptr;
        std::size_t next_anchor = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Event& e = list->events[i];
            const Mark end = i < list->end_marks.size() ? list->end_marks[i] : e.mark();
            PyObject* anchor = nullptr;
            if (next_anchor < list->anchors.size() && list->anchors[next_anchor].first == i) {
                anchor = new_text(list->anchors[next_anchor++].second);
            } else {
                anchor = Py_NewRef(Py_None);
            }
            PyObject* value = e.kind() == EventKind::Scalar ? new_text(list->text(e)) : Py_NewRef(Py_None);
            bool flag = false;
            std::size_t link = 0;
            switch (e.kind()) {
                case EventKind::Scalar: flag = e.style() == ScalarStyle::Plain; break;
                case EventKind::MappingStart:
                case EventKind::SequenceStart:
                    flag = e.flow();
                    link = e.end_index();
                    break;
                case EventKind::Alias: link = e.alias_target(); break;
                default: break;
            }
            PyObject* item = Py_BuildValue("(snnnnNNOn)", node_kind_name(e.kind()),
                                           static_cast<Py_ssize_t>(e.mark().line),
                                           static_cast<Py_ssize_t>(e.mark().column), static_cast<Py_ssize_t>(end.line),
                                           static_cast<Py_ssize_t>(end.column), value, anchor,
                                           flag ? Py_True : Py_False, static_cast<Py_ssize_t>(link));
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
    });
}

// ---- edit_reader ----------------------------------------------------------

// One change from a (name, value) pair: a str for a text field, an int (not a
// bool) for an integer field, None to unset. ValueError for a name that is no
// field or a value that decoding would refuse.
bool to_change(PyObject* name, PyObject* value, FieldChange& out) {
    std::string_view key;
    if (!to_text(name, key)) return false;
    const auto* field = std::ranges::find(kReaderFields, key, &ReaderField::name);
    if (field == kReaderFields.end()) {
        PyErr_Format(PyExc_ValueError, "no reader field is named %R", name);
        return false;
    }
    out.field = static_cast<std::size_t>(field - kReaderFields.begin());
    const bool integer = field->width.max != 0;
    if (value == Py_None) {
        out.value.reset();
    } else if (integer) {
        if (!PyLong_Check(value) || PyBool_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%U must be an int, not %s", name, Py_TYPE(value)->tp_name);
            return false;
        }
        std::uint64_t number = 0;
        if (!to_u64(value, number)) return false;
        out.value = std::to_string(number);
    } else {
        std::string_view text;
        if (!to_text(value, text)) return false;
        out.value = std::string(text);
    }
    if (auto error = change_error(out)) {
        PyErr_Format(PyExc_ValueError, "%U: %s", name, error->c_str());
        return false;
    }
    return true;
}

constexpr const char* kChangeParameters[] = {"name", "value"};
const Signature kCheckChangeSignature{nullptr, "check_change", kChangeParameters, 0, 2};

PyObject* check_change(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[2];
        if (!bind(kCheckChangeSignature, args, nargs, kwnames, bound)) return nullptr;
        FieldChange change;
        if (!to_change(bound[0], bound[1], change)) return nullptr;
        Py_RETURN_NONE;
    });
}

bool to_edit_kind(PyObject* object, EditKind& kind);

// The changes of an edit from the dict `changes` (TypeError for anything
// else), each made by `to_change(name, value, change)` into a new element of
// `out`; false with the exception set on the first that fails.
template <class Change, class ToChange>
bool to_changes(PyObject* changes, std::vector<Change>& out, ToChange&& to_change) {
    if (!PyDict_Check(changes)) {
        PyErr_Format(PyExc_TypeError, "changes must be a dict, not %s", Py_TYPE(changes)->tp_name);
        return false;
    }
    // Walk a private copy: a value's conversion could change the caller's dict.
    Ref copy = Ref::steal(PyDict_Copy(changes));
    if (!copy) return false;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(copy.get(), &position, &name, &value)) {
        if (!to_change(name, value, out.emplace_back())) return false;
    }
    return true;
}

// The keyword-only flags replace, validate and write, bound from `bound`
// where given (any object's truth).
bool to_edit_flags(PyObject* const* bound, bool& replace, bool& validate, bool& write) {
    bool* flags[] = {&replace, &validate, &write};
    for (std::size_t i = 0; i < 3; ++i) {
        if (bound[i] == nullptr) continue;
        const int truth = PyObject_IsTrue(bound[i]);
        if (truth < 0) return false;
        *flags[i] = truth != 0;
    }
    return true;
}

// Runs the edit without the interpreter lock: the tuple (before, after,
// refusal, last, rules), where last is what the way of the edit adds: for a
// rewrite the unknown keys it drops, for an edit in place why it could not
// be made there (a dict of reason, line and unverified) or None; and rules,
// for a refusal by validation, each rule broken (a dict of rule, field and
// message).
PyObject* run_edit(std::string_view path, std::string_view reader_id, const ManifestEdit& edit) {
    auto outcome = without_interpreter_lock(
        [&](const auto& wait) { return edit_manifest(std::string(path), reader_id, edit, wait); });
    if (!outcome) {
        raise_config_error(outcome.error());
        return nullptr;
    }
    Ref before = Ref::steal(new_text(outcome->before));
    Ref after = Ref::steal(new_text(outcome->after));
    Ref refusal = Ref::steal(outcome->refusal ? new_text(*outcome->refusal) : Py_NewRef(Py_None));
    Ref last;
    if (edit.way == EditWay::Rewrite) {
        last = Ref::steal(new_unknown_keys(outcome->dropped));
    } else {
        last = Ref::steal(outcome->blocked ? new_dict({
                                                 {"reason", new_text(outcome->blocked->reason)},
                                                 {"line", PyLong_FromSize_t(outcome->blocked->line)},
                                                 {"unverified", new_bool(outcome->blocked->unverified)},
                                             })
                                           : Py_NewRef(Py_None));
    }
    Ref rules = Ref::steal(PyList_New(0));
    if (!rules) return nullptr;
    for (const auto& broken : outcome->refused_rules) {
        Ref rule = Ref::steal(new_dict({
            {"rule", new_text(rule_name(broken.rule))},
            {"field", new_text(broken.field)},
            {"message", new_text(broken.message)},
        }));
        if (!rule || PyList_Append(rules.get(), rule.get()) < 0) return nullptr;
    }
    if (!before || !after || !refusal || !last) return nullptr;
    return PyTuple_Pack(5, before.get(), after.get(), refusal.get(), last.get(), rules.get());
}

// ---- edit_keys ------------------------------------------------------------------

// The fixes of keys from a list of (fix, path, name): fix as the rule table's
// fix column names it, path a tuple of the keys down to the key, name the new
// key of a rename (None for the others).
bool to_key_edits(PyObject* list, std::vector<KeyEdit>& out) {
    if (!PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError, "expected a list of (fix, path, name), not %s", Py_TYPE(list)->tp_name);
        return false;
    }
    // A private copy: converting an item could change the caller's list.
    Ref copy = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!copy) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(copy.get(), i);
        const Py_ssize_t size = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
        if ((size != 3 && size != 4) || !PyTuple_Check(PyTuple_GET_ITEM(item, 1))) {
            PyErr_SetString(PyExc_TypeError, "each item must be a tuple (fix, path, name[, comment]), path a tuple of keys");
            return false;
        }
        KeyEdit& edit = out.emplace_back();
        std::string_view fix;
        if (!to_text(PyTuple_GET_ITEM(item, 0), fix)) return false;
        if (fix == "rename-key") {
            edit.kind = KeyEdit::Kind::Rename;
        } else if (fix == "remove-key") {
            edit.kind = KeyEdit::Kind::Remove;
        } else if (fix == "remove-duplicate") {
            edit.kind = KeyEdit::Kind::RemoveDuplicate;
        } else if (fix == "expand-merge-key") {
            edit.kind = KeyEdit::Kind::ExpandMerge;
        } else if (fix == "add-missing-fields") {
            edit.kind = KeyEdit::Kind::Add;
        } else {
            PyErr_Format(PyExc_ValueError, "no fix of keys is named %R", PyTuple_GET_ITEM(item, 0));
            return false;
        }
        PyObject* path = PyTuple_GET_ITEM(item, 1);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(path); ++k) {
            std::string_view key;
            if (!to_text(PyTuple_GET_ITEM(path, k), key)) return false;
            edit.path.emplace_back(key);
        }
        // A rename's new key, an added key's value.
        PyObject* name = PyTuple_GET_ITEM(item, 2);
        if (edit.kind == KeyEdit::Kind::Rename || edit.kind == KeyEdit::Kind::Add || name != Py_None) {
            std::string_view text;
            if (!to_text(name, text)) return false;
            (edit.kind == KeyEdit::Kind::Add ? edit.value : edit.name) = std::string(text);
        }
        if (size == 4) {
            std::string_view comment;
            if (!to_text(PyTuple_GET_ITEM(item, 3), comment)) return false;
            edit.comment = std::string(comment);
        }
    }
    return true;
}

// The list of refusals, one per fix: the reason, or None where it was made.
PyObject* new_refusals(const KeyEditOutcome& outcome) {
    Ref refused = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome.refused.size())));
    if (!refused) return nullptr;
    for (std::size_t i = 0; i < outcome.refused.size(); ++i) {
        const auto& why = outcome.refused[i];
        PyObject* item = why ? new_text(*why) : Py_NewRef(Py_None);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(refused.get(), static_cast<Py_ssize_t>(i), item);
    }
    return refused.release();
}

// Lines' new texts from a list of (line, was, text).
bool to_line_texts(PyObject* list, std::vector<LineText>& out) {
    if (!PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError, "expected a list of (line, was, text), not %s", Py_TYPE(list)->tp_name);
        return false;
    }
    Ref copy = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!copy) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(copy.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 || !PyLong_Check(PyTuple_GET_ITEM(item, 0))) {
            PyErr_SetString(PyExc_TypeError, "each item must be a tuple (line, was, text), line an int");
            return false;
        }
        const std::size_t line = PyLong_AsSize_t(PyTuple_GET_ITEM(item, 0));
        if (line == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
        std::string_view was;
        std::string_view text;
        if (!to_text(PyTuple_GET_ITEM(item, 1), was) || !to_text(PyTuple_GET_ITEM(item, 2), text)) return false;
        out.push_back({line, std::string(was), std::string(text)});
    }
    return true;
}

// An edit of manifest text from a list of items: (after, refused).
template <class Item>
PyObject* edit_of_text(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       bool (*to_items)(PyObject*, std::vector<Item>&),
                       Result<KeyEditOutcome> (*edit)(std::string_view, const std::vector<Item>&)) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[2];
        std::string_view text;
        if (!bind_with_texts(signature, args, nargs, kwnames, bound, {&text})) return nullptr;
        std::vector<Item> items;
        if (!to_items(bound[1], items)) return nullptr;
        auto outcome = edit(text, items);
        if (!outcome) {
            raise_config_error(outcome.error());
            return nullptr;
        }
        Ref after = Ref::steal(new_text(outcome->after));
        Ref refused = Ref::steal(new_refusals(*outcome));
        if (!after || !refused) return nullptr;
        return PyTuple_Pack(2, after.get(), refused.get());
    });
}

// The same edit of the file at a path, under its lock and without the
// interpreter lock: (before, after, refused).
template <class Item>
PyObject* edit_of_file(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       bool (*to_items)(PyObject*, std::vector<Item>&),
                       Result<KeyEditOutcome> (*edit)(const std::string&, const std::vector<Item>&, bool,
                                                      const WaitStep&)) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[3];
        std::string_view path;
        if (!bind_with_texts(signature, args, nargs, kwnames, bound, {&path})) return nullptr;
        std::vector<Item> items;
        if (!to_items(bound[1], items)) return nullptr;
        bool write = true;
        if (bound[2] != nullptr) {
            const int truth = PyObject_IsTrue(bound[2]);
            if (truth < 0) return nullptr;
            write = truth != 0;
        }
        auto outcome = without_interpreter_lock(
            [&](const auto& wait) { return edit(std::string(path), items, write, wait); });
        if (!outcome) {
            raise_config_error(outcome.error());
            return nullptr;
        }
        Ref refused = Ref::steal(new_refusals(*outcome));
        Ref before = Ref::steal(new_text(outcome->before));
        Ref after = Ref::steal(new_text(outcome->after));
        if (!refused || !before || !after) return nullptr;
        return PyTuple_Pack(3, before.get(), after.get(), refused.get());
    });
}

constexpr KeywordOnly kWriteOption[] = {{"write", false}};
constexpr const char* kKeyEditTextParameters[] = {"text", "fixes"};
const Signature kKeyEditTextSignature{nullptr, "edit_keys_in_text", kKeyEditTextParameters, 0, 2};
constexpr const char* kKeyEditParameters[] = {"path", "fixes"};
const Signature kKeyEditSignature{nullptr, "edit_keys", kKeyEditParameters, 0, 2, kWriteOption};
constexpr const char* kCommentTextParameters[] = {"text", "lines"};
const Signature kCommentTextSignature{nullptr, "edit_comments_in_text", kCommentTextParameters, 0, 2};
constexpr const char* kCommentParameters[] = {"path", "lines"};
const Signature kCommentSignature{nullptr, "edit_comments", kCommentParameters, 0, 2, kWriteOption};

PyObject* edit_keys_in_text_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return edit_of_text<KeyEdit>(kKeyEditTextSignature, args, nargs, kwnames, to_key_edits, edit_keys_in_text);
}

PyObject* edit_keys_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return edit_of_file<KeyEdit>(kKeyEditSignature, args, nargs, kwnames, to_key_edits, edit_keys);
}

PyObject* edit_comments_in_text_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return edit_of_text<LineText>(kCommentTextSignature, args, nargs, kwnames, to_line_texts, edit_comments_in_text);
}

PyObject* edit_comments_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return edit_of_file<LineText>(kCommentSignature, args, nargs, kwnames, to_line_texts, edit_comments);
}

constexpr const char* kEditParameters[] = {"path", "reader_id", "changes"};
constexpr KeywordOnly kEditOptions[] = {{"replace", false}, {"validate", false}, {"write", false}, {"kind", false}};
const Signature kEditSignature{nullptr, "edit_reader", kEditParameters, 0, 3, kEditOptions};

PyObject* edit_reader_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[7];
        std::string_view path;
        std::string_view reader_id;
        if (!bind_with_texts(kEditSignature, args, nargs, kwnames, bound, {&path, &reader_id})) return nullptr;
        ManifestEdit edit;
        edit.way = EditWay::Rewrite;
        if (!to_changes(bound[2], edit.changes, to_change)) return nullptr;
        if (!to_edit_flags(bound + 3, edit.replace, edit.validate, edit.write)) return nullptr;
        if (bound[6] != nullptr && !to_edit_kind(bound[6], edit.kind)) return nullptr;

        return run_edit(path, reader_id, edit);
    });
}

// ---- edit_manifest ---------------------------------------------------------

// One change from a (name, value) pair: a str as given (an integer field's
// number in any form a manifest reads), or None to unset. ValueError for a
// name that is no field or a value that decoding would refuse.
bool to_text_change(PyObject* name, PyObject* value, FieldChange& out) {
    std::string_view key;
    if (!to_text(name, key)) return false;
    const auto* field = std::ranges::find(kReaderFields, key, &ReaderField::name);
    if (field == kReaderFields.end()) {
        PyErr_Format(PyExc_ValueError, "no reader field is named %R", name);
        return false;
    }
    out.field = static_cast<std::size_t>(field - kReaderFields.begin());
    if (value != Py_None) {
        std::string_view text;
        if (!to_text(value, text)) return false;
        out.value = std::string(text);
    }
    if (auto error = change_error(out)) {
        PyErr_Format(PyExc_ValueError, "%U: %s", name, error->c_str());
        return false;
    }
    return true;
}

bool to_edit_kind(PyObject* object, EditKind& kind) {
    std::string_view name;
    if (!to_text(object, name)) return false;
    if (name == "set") {
        kind = EditKind::Set;
    } else if (name == "add") {
        kind = EditKind::Add;
    } else if (name == "remove") {
        kind = EditKind::Remove;
    } else {
        PyErr_Format(PyExc_ValueError, "kind must be 'set', 'add' or 'remove', not %R", object);
        return false;
    }
    return true;
}

constexpr const char* kEditManifestParameters[] = {"path", "reader_id", "kind", "changes"};
constexpr KeywordOnly kEditManifestOptions[] = {{"replace", false}, {"validate", false}, {"write", false}};
const Signature kEditManifestSignature{nullptr, "edit_manifest", kEditManifestParameters, 0, 4, kEditManifestOptions};

PyObject* edit_manifest_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[7];
        std::string_view path;
        std::string_view reader_id;
        if (!bind_with_texts(kEditManifestSignature, args, nargs, kwnames, bound, {&path, &reader_id})) return nullptr;
        ManifestEdit edit;
        if (!to_edit_kind(bound[2], edit.kind)) return nullptr;
        if (!to_changes(bound[3], edit.changes, to_text_change)) return nullptr;
        if (!to_edit_flags(bound + 4, edit.replace, edit.validate, edit.write)) return nullptr;
        return run_edit(path, reader_id, edit);
    });
}

const Signature kParseNumberSignature{nullptr, "parse_number", kTextParameter, 0, 1};

PyObject* parse_number(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[1];
        std::string_view text;
        if (!bind_with_texts(kParseNumberSignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        const auto number = scalar::parse_unsigned(text);
        if (!number) {
            if (!scalar::has_unsigned_form(text)) Py_RETURN_NONE;
            PyErr_Format(PyExc_OverflowError, "%R is too large", bound[0]);
            return nullptr;
        }
        return PyLong_FromUnsignedLongLong(*number);
    });
}

const Signature kLineStartsSignature{nullptr, "line_starts", kTextParameter, 0, 1};

PyObject* line_starts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[1];
        std::string_view text;
        if (!bind_with_texts(kLineStartsSignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        const auto starts = LineIndex(text).character_starts();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(starts.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            PyObject* start = PyLong_FromSize_t(starts[i]);
            if (start == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), start);
        }
        return list.release();
    });
}

constexpr const char* kTextScalarParameters[] = {"text", "flow"};
const Signature kTextScalarSignature{nullptr, "text_scalar", kTextScalarParameters, 0, 2};

PyObject* text_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* bound[2];
        std::string_view text;
        if (!bind_with_texts(kTextScalarSignature, args, nargs, kwnames, bound, {&text})) return nullptr;
        if (!PyBool_Check(bound[1])) {
            PyErr_SetString(PyExc_TypeError, "text_scalar() argument 'flow' must be a bool");
            return nullptr;
        }
        return new_text(scalar::text_scalar(text, {.flow = bound[1] == Py_True}));
    });
}

// The project's own tests, benchmarks and fuzzers switch the fast paths (the
// scanner of common manifests and the direct writer) off to compare them with
// libyaml; users never need to.
PyObject* set_fast_paths(PyObject*, PyObject* on) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!PyBool_Check(on)) {
            PyErr_SetString(PyExc_TypeError, "_set_fast_paths() takes a bool");
            return nullptr;
        }
        const bool was = fast_scanner_enabled() && direct_writer_enabled();
        set_fast_scanner_enabled(on == Py_True);
        set_direct_writer_enabled(on == Py_True);
        return Py_NewRef(was ? Py_True : Py_False);
    });
}

// The rows of the finding codes: code, name, severity, summary, help, kind and
// rule (the core's findings that get the code, or None), fields (the reader
// fields the code is about), schema (the JSON text of the rule's fragment of
// a reader's JSON Schema, or None) and fix (the fix a tool offers, or None).
PyObject* finding_code_rows() {
    return new_row_tuple(kFindingCodes, [](const FindingCode& row) {
        std::vector<std::string> fields;
        for (std::string_view field : row.fields) {
            if (!field.empty()) fields.emplace_back(field);
        }
        return new_dict({
            {"code", new_text(row.code)},
            {"name", new_text(row.name)},
            {"severity", new_text(row.severity)},
            {"summary", new_text(row.summary)},
            {"help", new_text(row.help)},
            {"kind", new_text_or_none(row.kind)},
            {"rule", new_text_or_none(row.rule)},
            {"fields", new_texts(fields)},
            {"schema", row.schema != nullptr ? new_text(row.schema()) : Py_NewRef(Py_None)},
            {"fix", new_text_or_none(row.fix)},
        });
    });
}

// Every kind of the core's findings, by its name.
PyObject* finding_kind_names() {
    using Kind = CheckFinding::Kind;
    std::vector<std::string> names;
    for (Kind kind : {Kind::Syntax, Kind::NoSection, Kind::Decode, Kind::InvalidValue, Kind::MissingField,
                      Kind::DuplicateKey, Kind::UnknownKey, Kind::MergeKey, Kind::Validation, Kind::EmptyModelName}) {
        names.emplace_back(finding_kind_name(kind));
    }
    return new_texts(names);
}

// Every rule of validation, by its name.
PyObject* validation_rule_names() {
    std::vector<std::string> names;
    for (Rule rule : {Rule::TensorParallelOnCpu, Rule::Device, Rule::TensorParallelDevices, Rule::TensorParallelValue,
                      Rule::CudaVisibleDevices}) {
        names.emplace_back(rule_name(rule));
    }
    return new_texts(names);
}

PyMethodDef kFunctions[] = {
    {"reader_ids", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_ids)),
     METH_FASTCALL | METH_KEYWORDS,
     "reader_ids(path)\n--\n\n"
     "The reader ids of the manifest at path, in the order of the file, decoded as\n"
     "read_corvane_readers_config decodes it; raises Exception with its texts."},
    {"check_findings", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_findings_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "check_findings(text, manifests_only=False)\n--\n\n"
     "Every problem of manifest text, in the file's order: a list of dicts with kind,\n"
     "message, text (the error a lookup or update raises for it, or None), line,\n"
     "column, end_line, end_column (1-based, the end just after the last character;\n"
     "None without a position), path (a tuple of keys), reader, and for unknown and\n"
     "merge keys place, owner and key (else None), merged (the fields a merge key\n"
     "would have given) and rule (a validation finding's rule, else None). With\n"
     "manifests_only, None for a text whose document has no top-level corvane key\n"
     "(as has_manifest_key tells), from the same one reading."},
    {"read_document", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_document_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_document(text)\n--\n\n"
     "One reading of a text for a tool that shows it: (manifest, findings, events).\n"
     "manifest tells whether its document has a top-level corvane key; findings are\n"
     "check_findings(text) for a manifest, else None; events (None for a text too\n"
     "large to read) is an opaque object for document_events."},
    {"document_events", document_events, METH_O,
     "document_events(events)\n--\n\n"
     "The events of read_document, as far as the parser got, each a tuple (kind,\n"
     "line, column, end_line, end_column, value, anchor, flag, link): kind is\n"
     "'scalar', 'map', 'seq', 'alias' or 'end'; lines and columns count from 0, in\n"
     "characters, columns after a byte-order mark; value is a scalar's text, else\n"
     "None; anchor its anchor's name or None; flag is True for a plain scalar or a\n"
     "collection in brackets; link is an alias's anchored event, a collection's end\n"
     "event (the number of events when the text ends it early), else 0."},
    {"has_manifest_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(has_manifest_key_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "has_manifest_key(text)\n--\n\n"
     "True when the text's document has a top-level corvane key."},
    {"check_change", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_change)),
     METH_FASTCALL | METH_KEYWORDS,
     "check_change(name, value)\n--\n\n"
     "Checks one change of edit_reader's changes, the field name and its value, as\n"
     "edit_reader does before it opens the file, and raises what edit_reader would\n"
     "raise for it; returns None."},
    {"edit_reader", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_reader_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_reader(path, reader_id, changes, *, replace=False, validate=True, write=True, kind='set')\n--\n\n"
     "Changes the fields named in the dict changes (str for texts, int for integers,\n"
     "None to unset an optional field) of the reader reader_id, starting from the\n"
     "reader in the file unless replace, and rewrites the manifest at path under its\n"
     "lock, as add_to_manifest_yaml does. Refuses a reader left with an empty\n"
     "model_name (a new or replaced one without it, or one set empty; a change of\n"
     "other fields keeps an empty one) or, with validate, one that fails\n"
     "validation. Returns (before, after, refusal, dropped, rules): refusal is None\n"
     "or the reason (nothing is written then), rules for a refusal by validation\n"
     "the rules broken (dicts of 'rule', 'field', 'message'); before and\n"
     "after are the old and new text (after empty where refused); dropped\n"
     "lists the unknown keys the rewrite leaves out (dicts of 'place', 'owner', 'key',\n"
     "'line', 'column'). Raises\n"
     "ValueError or TypeError for a change decoding would refuse, Exception with the\n"
     "module's texts for the manifest. kind 'add' refuses a reader id the manifest\n"
     "has; 'remove' takes the reader out (refused when absent) and ignores changes."},
    {"edit_comments_in_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_comments_in_text_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_comments_in_text(text, lines)\n--\n\n"
     "edit_comments on manifest text: (after, refused)."},
    {"edit_comments", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_comments_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_comments(path, lines, *, write=True)\n--\n\n"
     "Replaces lines of the manifest at path in place, under the update's lock, each\n"
     "only where the text then reads exactly as before (comments and blanks change):\n"
     "lines is a list of (line, was, text), line counted from 1 as findings count\n"
     "lines, was the line as it reads now and text as it is to read, without their\n"
     "line break. Returns (before, after, refused) as edit_keys does."},
    {"edit_keys_in_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_keys_in_text_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_keys_in_text(text, fixes)\n--\n\n"
     "edit_keys on manifest text, for the language server: (after, refused)."},
    {"edit_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_keys_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_keys(path, fixes, *, write=True)\n--\n\n"
     "Makes fixes of keys in the manifest at path in place, under the update's\n"
     "lock: fixes is a list of (fix, keys, name[, comment]), fix one of 'rename-key'\n"
     "(to name), 'remove-key', 'remove-duplicate' (the key's last occurrence, where\n"
     "its value reads as the one before), 'expand-merge-key' (the merged entries in\n"
     "place of a merge key) and 'add-missing-fields' (the key added, its value the\n"
     "text name, with the comment after it in a block mapping), keys the tuple of\n"
     "keys from the top of the document down to the key, name None but for a rename\n"
     "and an addition. Returns (before, after, refused), refused\n"
     "holding for each fix why it was not made, or None where it was."},
    {"edit_manifest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(edit_manifest_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "edit_manifest(path, reader_id, kind, changes, *, replace=False, validate=True, write=True)\n--\n\n"
     "Edits the manifest at path in place, under its lock, changing only the bytes\n"
     "of what changes. kind 'set' changes the fields named in the dict changes (str\n"
     "as given, integers in any form a manifest reads; None unsets) of the reader\n"
     "reader_id (adding it if absent; with replace, the reader holds only those\n"
     "fields), 'add' appends a new reader, 'remove' takes one out. Returns (before,\n"
     "after, refusal, blocked, rules): the old and new text; refusal None or why the\n"
     "request or the reader is refused, and rules as edit_reader's; blocked None or a\n"
     "dict of 'reason', 'line' and\n"
     "'unverified' when no edit in place can be made. Nothing is written unless both\n"
     "are None and write. Raises ValueError for a change decoding would refuse,\n"
     "Exception with the module's texts for the manifest."},
    {"parse_number", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_number)),
     METH_FASTCALL | METH_KEYWORDS,
     "parse_number(text)\n--\n\n"
     "The unsigned integer text reads as in a manifest (decimal, 0x, 0o, 0b, a leading\n"
     "+), or None; OverflowError for one of that form too large for 64 bits."},
    {"line_starts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(line_starts)),
     METH_FASTCALL | METH_KEYWORDS,
     "line_starts(text)\n--\n\n"
     "Where each line of text starts, in characters, as YAML counts lines (CR LF,\n"
     "CR, LF, NEL, LS, PS) and as the findings' lines count them."},
    {"text_scalar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(text_scalar)),
     METH_FASTCALL | METH_KEYWORDS,
     "text_scalar(text, flow)\n--\n\n"
     "The text as the in-place edits write it, so that it reads back as that text\n"
     "(to YAML 1.1 readers too): plain where it can be, else quoted; flow for a\n"
     "value inside a flow mapping."},
    {"_set_fast_paths", set_fast_paths, METH_O,
     "_set_fast_paths(on)\n--\n\n"
     "Switches the scanner of common manifests and the direct writer on or off for\n"
     "the whole process (on by default); for comparing them with libyaml. Returns\n"
     "whether both were on before."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "corvane_config_tools._tools",
    "Helpers of the corvane-config command-line tool; not a public interface.\n\n"
    "reader_fields, server_fields and section_fields are the rows of the field\n"
    "tables; finding_codes those of the check's codes, finding_kinds and\n"
    "validation_rules the kinds and rules of the core's findings; manifest_key is the key of the section that is used, and\n"
    "section_description what it holds; error_prefixes the text in front of each\n"
    "kind of error's message; device_rule is validation's device message;\n"
    "devices are validation's devices; version is the project's version.",
    0,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() {
    Ref module = Ref::steal(PyModule_Create(&kModuleDef));
    if (!module) return nullptr;
    const std::pair<const char*, PyObject*> constants[] = {
        {"reader_fields", reader_field_rows()},
        {"server_fields", server_field_rows()},
        {"section_fields", section_field_rows()},
        {"finding_codes", finding_code_rows()},
        {"finding_kinds", finding_kind_names()},
        {"validation_rules", validation_rule_names()},
        {"manifest_key", new_text(kManifestKey)},
        {"section_description", new_text(kSectionDescription)},
        {"error_prefixes", error_prefixes()},
        {"device_rule", new_text(kDeviceRule)},
        {"version", new_text(CORVANE_VERSION)},
        {"devices", new_texts(std::vector<std::string>(kDevices.begin(), kDevices.end()))},
    };
    bool ok = true;
    for (const auto& [name, value] : constants) {
        // AddObjectRef leaves the reference with us.
        Ref owned = Ref::steal(value);
        if (ok) ok = owned && PyModule_AddObjectRef(module.get(), name, owned.get()) == 0;
    }
    return ok ? module.release() : nullptr;
}

}  // namespace

}  // namespace corvane::py

// The command-line tool's module is made by corvane_config's own library, so
// that the process has one schema core: one cache, one lock policy, one
// internal-fault class. Its extension file (tools_loader.cpp) only finds
// this function.
extern "C" __attribute__((visibility("default"))) PyObject* corvane_config_tools_module() {
    return corvane::py::fault_barrier<PyObject*>(nullptr, [] { return corvane::py::init_module(); });
}
