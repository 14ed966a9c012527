"""corvane-config: check, show and edit the manifest of a corvane deployment.

Results go to standard output, messages to standard error. Exit status:
0 success; 1 problems found (in the manifest or in a reader); 2 usage error,
or a manifest cannot be read (or, for `set`, written).

The fields, their kinds, ranges and descriptions, the section keys and the
texts of the module's errors come from the module's own tables, through its
private tools module; nothing here restates them.
"""

import argparse
import difflib
import json
import os
import re
import sys
from importlib import metadata

import _corvane_config_tools as _tools
import corvane_config

PROG = "corvane-config"

EXIT_OK = 0
EXIT_PROBLEMS = 1
EXIT_USAGE = 2

# The field tables, in declaration order (the order the manifest is written
# in), each row with its description.
READER_FIELDS = {field["name"]: field for field in _tools.reader_fields}
SERVER_FIELDS = {field["name"]: field for field in _tools.server_fields}
SECTION_FIELDS = {field["name"]: field for field in _tools.section_fields}
SECTION_KEYS = tuple(SECTION_FIELDS)
MANIFEST_KEY = _tools.manifest_key

# Texts of the module's errors that say the file itself could not be used.
_FILE_ERROR_PREFIXES = (_tools.error_prefixes["file_not_found"], _tools.error_prefixes["write_file"])

# The name standard input goes by in reports.
STDIN_NAME = "<stdin>"


class _Failed(Exception):
    """Ends a command: `message` goes to standard error, `status` is the exit status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _is_file_error(error):
    return str(error).startswith(_FILE_ERROR_PREFIXES)


def _module_error(error, path):
    """A _Failed for an exception raised by the module, keeping its text; the
    path goes in front unless the text names it already."""
    if _is_file_error(error):
        return _Failed(EXIT_USAGE, str(error))
    return _Failed(EXIT_PROBLEMS, f"{path}: {error}")


def _reader_label(reader_id):
    return f"reader {reader_id!r}"


def _close_match(word, names):
    """The one name closest to `word`, if one is close enough to be a typo of it."""
    matches = difflib.get_close_matches(word, names, n=1)
    return matches[0] if matches else None


def _did_you_mean(word, names):
    match = _close_match(word, names)
    return f" (did you mean {match!r}?)" if match else ""


# ---- check ----------------------------------------------------------------

# The line breaks of YAML, which the positions count.
_LINE_BREAK = re.compile("\r\n|\r|\n|\x85|\u2028|\u2029")


def _problem(name, line, column, severity, message, reader=None):
    return {"file": name, "line": line, "column": column, "severity": severity, "message": message,
            "reader": reader}


def _unknown_key_message(entry):
    where = {
        "section": entry["owner"],
        "server": f"{entry['owner']}.{SECTION_KEYS[0]}",
        "reader": _reader_label(entry["owner"]),
    }[entry["place"]]
    known = {"section": SECTION_KEYS, "server": SERVER_FIELDS, "reader": READER_FIELDS}[entry["place"]]
    return f"unknown key {entry['key']!r} in {where}{_did_you_mean(entry['key'], known)}"


def _problems(name, report):
    """The problems of one manifest's report, in the order of the file; those
    without a position first."""
    problems = []
    lookup, update = report["lookup_error"], report["update_error"]
    for error in (lookup, update):
        # A manifest that a lookup cannot decode fails the update form too,
        # mostly with the same text; say it once.
        if error and not (error is update and lookup and lookup["message"] == update["message"]):
            problems.append(_problem(name, error["line"], error["column"], "error", error["message"]))
    for reader in report["readers"]:
        if reader["validation"] is not None:
            problems.append(_problem(name, reader["line"], reader["column"], "error", reader["validation"],
                                     reader["id"]))
    for entry in report["unknown_keys"]:
        reader = entry["owner"] if entry["place"] == "reader" else None
        problems.append(_problem(name, entry["line"], entry["column"], "warning", _unknown_key_message(entry),
                                 reader))
    problems.sort(key=lambda p: (p["line"] or 0, p["column"] or 0))
    return problems


def _read_stdin():
    data = sys.stdin.buffer.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise _Failed(EXIT_USAGE, f"{STDIN_NAME}: standard input is not UTF-8 text") from None


class _Style:
    """ANSI colours as compilers use them, or none."""

    def __init__(self, enabled):
        self.enabled = enabled

    def __call__(self, text, codes):
        return f"\033[{codes}m{text}\033[0m" if self.enabled else text


_SEVERITY_COLOURS = {"error": "1;31", "warning": "1;35"}


def _print_text(problems, text, style):
    lines = None
    for p in problems:
        if p["line"] is None:
            where = f"{p['file']}:"
        else:
            where = f"{p['file']}:{p['line']}:{p['column']}:"
        print(f"{style(where, '1')} {style(p['severity'] + ':', _SEVERITY_COLOURS[p['severity']])} "
              f"{style(p['message'], '1')}")
        if p["line"] is None:
            continue
        if lines is None:
            # The parser counts no column for a byte-order mark.
            lines = _LINE_BREAK.split(text.removeprefix("\ufeff"))
        if p["line"] <= len(lines):
            source = lines[p["line"] - 1]
            # Tabs stay tabs, so that the caret lines up under them.
            pad = "".join("\t" if ch == "\t" else " " for ch in source[: p["column"] - 1])
            print(source)
            print(pad + style("^", "1;32"))


def _github_escape(text, property_value=False):
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    if property_value:
        text = text.replace(":", "%3A").replace(",", "%2C")
    return text


def _print_github(problems):
    for p in problems:
        properties = [f"file={_github_escape(p['file'], True)}"]
        if p["line"] is not None:
            properties += [f"line={p['line']}", f"col={p['column']}"]
        print(f"::{p['severity']} {','.join(properties)}::{_github_escape(p['message'])}")


def _check(args):
    status = EXIT_OK
    every_problem = []
    style = _Style(args.format == "text" and sys.stdout.isatty() and not os.environ.get("NO_COLOR"))
    for path in args.manifests:
        try:
            if path == "-":
                name = STDIN_NAME
                text = _read_stdin()
                report = _tools.check_manifest_text(text)
            else:
                name = path
                report = _tools.check_manifest(path)
                text = report["text"]
        except _Failed as failure:
            print(f"{PROG}: {failure}", file=sys.stderr)
            status = max(status, failure.status)
            continue
        except Exception as error:
            if not _is_file_error(error):
                raise
            print(f"{PROG}: {error}", file=sys.stderr)
            status = max(status, EXIT_USAGE)
            continue
        problems = _problems(name, report)
        counted = [p for p in problems if p["severity"] == "error" or args.strict]
        if counted:
            status = max(status, EXIT_PROBLEMS)
        if args.format == "text":
            _print_text(problems, text, style)
        elif args.format == "github":
            _print_github(problems)
        else:
            every_problem += problems
        sys.stdout.flush()
    if args.format == "json":
        print(json.dumps(every_problem, indent=2, ensure_ascii=False))
    return status


# ---- get ------------------------------------------------------------------


def _shown_text(value):
    # Plain unless the text would be hard to see as it is.
    if value == "" or value != value.strip() or not value.isprintable():
        return json.dumps(value, ensure_ascii=False)
    return value


def _get(args):
    try:
        reader = corvane_config.read_corvane_readers_config(args.manifest, args.reader_id)
    except Exception as error:
        raise _module_error(error, args.manifest) from None
    fields = {name: getattr(reader, name) for name in READER_FIELDS}
    fields = {name: value for name, value in fields.items() if value is not None}

    if args.json:
        print(json.dumps(fields, indent=2, ensure_ascii=False))
    else:
        for name, value in fields.items():
            print(f"{name}: {_shown_text(value) if isinstance(value, str) else value}")
    return EXIT_OK


# ---- list -----------------------------------------------------------------


def _list(args):
    try:
        reader_ids = _tools.reader_ids(args.manifest)
    except Exception as error:
        raise _module_error(error, args.manifest) from None
    for reader_id in sorted(reader_ids):
        print(reader_id)
    return EXIT_OK


# ---- set, add, remove -------------------------------------------------------


def _parse_assignments(parser, assignments):
    """The changes of a reader's fields from `key=value` arguments: the value
    as given (an integer field's number in any form a manifest reads), or
    None to unset an optional field."""
    changes = {}
    for assignment in assignments:
        key, equals, value = assignment.partition("=")
        if not equals:
            parser.error(f"expected key=value, got {assignment!r}")
        field = READER_FIELDS.get(key)
        if field is None:
            match = _close_match(key, READER_FIELDS)
            hint = f" (did you mean {match!r}?)" if match else f"; the keys are: {', '.join(READER_FIELDS)}"
            parser.error(f"unknown key {key!r}{hint}")
        if key in changes:
            parser.error(f"{key} given more than once")
        if value == "" and not field["required"]:
            changes[key] = None
        elif field["kind"] == "integer":
            try:
                number = _tools.parse_number(value)
                if number is None:
                    parser.error(f"{key} must be a whole number (decimal, or 0x, 0o or 0b and digits), got {value!r}")
                # The module's own check of the field's width.
                _tools.check_change(key, number)
            except (ValueError, OverflowError):
                parser.error(f"{key} must be at most {field['maximum']}, got {value}")
            changes[key] = value
        else:
            changes[key] = value
    return changes


def _unified_diff(path, before, after):
    lines = difflib.unified_diff(before.splitlines(keepends=True), after.splitlines(keepends=True),
                                 fromfile=path, tofile=path)
    # As diff marks a last line without its line break.
    return "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n" for line in lines)


def _rewrite(args, kind, changes, replace):
    """The edit by rewriting the whole manifest from its records."""
    numbers = {key: int(_tools.parse_number(value)) if value is not None and READER_FIELDS[key]["kind"] == "integer"
               else value for key, value in changes.items()}
    try:
        before, after, refusal, dropped = _tools.edit_reader(
            args.manifest, args.reader_id, numbers, kind=kind,
            replace=replace, validate=not args.no_validate, write=not args.dry_run,
        )
    except Exception as error:
        raise _module_error(error, args.manifest) from None
    if refusal is not None:
        raise _Failed(EXIT_PROBLEMS, f"{args.manifest}: {_reader_label(args.reader_id)}: {refusal}")
    # A misspelled key's value would otherwise vanish unnoticed.
    for entry in dropped:
        print(f"{args.manifest}:{entry['line']}:{entry['column']}: warning: {_unknown_key_message(entry)}; "
              f"{'the rewrite would drop it' if args.dry_run else 'dropped by the rewrite'}", file=sys.stderr)
    return before, after


def _edit(args, kind, changes=None, replace=False):
    changes = changes or {}
    if args.rewrite:
        before, after = _rewrite(args, kind, changes, replace)
    else:
        try:
            before, after, refusal, blocked = _tools.edit_manifest(
                args.manifest, args.reader_id, kind, changes,
                replace=replace, validate=not args.no_validate, write=not args.dry_run,
            )
        except Exception as error:
            raise _module_error(error, args.manifest) from None
        if refusal is not None:
            raise _Failed(EXIT_PROBLEMS, f"{args.manifest}: {_reader_label(args.reader_id)}: {refusal}")
        if blocked is not None:
            raise _Failed(EXIT_PROBLEMS, f"{args.manifest}:{blocked['line']}: {_reader_label(args.reader_id)}: "
                          f"cannot {kind} in place: {blocked['reason']}; --rewrite rewrites the whole file instead")
    if args.dry_run:
        sys.stdout.write(_unified_diff(args.manifest, before, after))
    return EXIT_OK


def _set(args):
    return _edit(args, "set", _parse_assignments(args.parser, args.assignments), replace=args.replace)


def _add(args):
    return _edit(args, "add", _parse_assignments(args.parser, args.assignments))


def _remove(args):
    return _edit(args, "remove")


# ---- schema ---------------------------------------------------------------

_INTEGER_TYPE = "integer"
# A text field takes any scalar: `model_name: 42` is the text "42".
_ANY_SCALAR = ["string", "number", "boolean", "null"]


def _value_schema(field, nullable):
    if field["kind"] == "integer":
        schema = {"type": _INTEGER_TYPE, "minimum": 0, "maximum": field["maximum"]}
        if nullable:
            schema["type"] = [_INTEGER_TYPE, "null"]
    elif field["kind"] == "boolean":
        schema = {"type": "boolean"}
    else:
        schema = {"type": _ANY_SCALAR}
    return {"description": field["description"], **schema}


def json_schema():
    """The JSON Schema (draft 2020-12) of a manifest that `check` passes, for
    editors' YAML language servers."""
    reader = {
        "type": "object",
        "description": "One reader: a model-serving worker.",
        "properties": {name: _value_schema(field, not field["required"]) for name, field in READER_FIELDS.items()},
        "required": [name for name, field in READER_FIELDS.items() if field["required"]],
        "additionalProperties": False,
    }
    server = {
        "type": "object",
        "description": SECTION_FIELDS[SECTION_KEYS[0]]["description"],
        # As an update reads it: every setting given, none null.
        "properties": {name: _value_schema(field, False) for name, field in SERVER_FIELDS.items()},
        "required": list(SERVER_FIELDS),
        "additionalProperties": False,
    }
    section = {
        "type": "object",
        "description": _tools.section_description,
        "properties": {
            SECTION_KEYS[0]: {"$ref": "#/$defs/server_config"},
            SECTION_KEYS[1]: {
                # `readers_config:` with nothing after it holds no reader.
                "type": ["object", "null"],
                "description": SECTION_FIELDS[SECTION_KEYS[1]]["description"],
                "additionalProperties": {"$ref": "#/$defs/reader"},
            },
        },
        "required": list(SECTION_KEYS),
        "additionalProperties": False,
    }
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "corvane manifest",
        "description": "The manifest of a corvane deployment. Every top-level entry is a section like "
        f"`{MANIFEST_KEY}`, the one that is used.",
        "type": "object",
        "properties": {MANIFEST_KEY: {"$ref": "#/$defs/section"}},
        "required": [MANIFEST_KEY],
        "additionalProperties": {"$ref": "#/$defs/section"},
        "$defs": {"section": section, "server_config": server, "reader": reader},
    }


def _schema(args):
    print(json.dumps(json_schema(), indent=2))
    return EXIT_OK


# ---- the command line ----------------------------------------------------

_EXIT_STATUS_HELP = """\
exit status:
  0  success (check: no problem found)
  1  problems found: in a manifest (it cannot be decoded), in a reader
     (validation, or the check of model_name by set and add), no such
     reader, or an edit that cannot be made in place; check --strict:
     warnings too
  2  usage error, or a manifest cannot be read (set, add, remove: or written)
"""

_CHECK_HELP = """\
Decodes each MANIFEST as a lookup reads it and as an update reads it (every
server setting required), validates every reader, and looks for keys that no
record knows. Every file is checked; the exit status is the worst of them.
'-' reads standard input. A file that cannot be read is said on standard
error (exit status 2).

Problems go to standard output, in the file's order, in the module's own
words. --format text (the default) prints them as compilers do,

  FILE:LINE:COLUMN: error: MESSAGE      (or warning:)

followed by the source line and a caret under the column; colour only on a
terminal, never when NO_COLOR is set. A decoding error is located where the
decoding failed, a reader that fails validation at its id in readers_config,
an unknown key (a warning) where it stands. --format json prints one JSON
array of {"file", "line", "column", "severity", "message", "reader"} objects
(line and column are null where there is no position); --format github prints
::error and ::warning workflow commands, which annotate a pull request.
Nothing is printed for a clean manifest (json: []).
"""

_GET_HELP = """\
Prints the fields of one reader that are set, in the order the manifest
writes them, as `name: value` lines; texts that are empty, have leading or
trailing blanks or unprintable characters are shown double-quoted. With
--json, a JSON object instead (texts as strings, numbers as numbers).
"""


def _keys_help():
    texts = [name for name, field in READER_FIELDS.items() if field["kind"] == "text"]
    integers = [f"{name} (0..{field['maximum']})" for name, field in READER_FIELDS.items()
                if field["kind"] == "integer"]
    required = [name for name, field in READER_FIELDS.items() if field["required"]]
    return [
        "keys:",
        f"  text:    {', '.join(texts)}",
        f"  integer, in decimal or with 0x, 0o or 0b: {', '.join(integers)}",
        f"  required: {', '.join(required)}",
        f"  {_tools.device_rule}.",
    ]


_IN_PLACE_HELP = [
    "The edit changes only the bytes it must: a changed value's, the line of a",
    "key it adds (in the reader's indentation and style) or unsets; comments,",
    "blank lines, quoting, key order, anchors, unknown keys, line ends and a",
    "byte-order mark stay as they are. A value is quoted where its plain form",
    "would read as another type. Where no such edit can be made (the reader is an",
    "alias, has a merge key or an anchor an alias uses, a key added to or unset",
    "in a flow mapping over several lines, an id written twice) the edit is",
    "refused with the reason and the line; --rewrite then",
    "rewrites the whole manifest from its records instead (comments and unknown",
    "keys are not kept: each unknown key dropped is warned of on standard error).",
    "The file is replaced under the manifest's lock, as the module's update does.",
    "",
    "--dry-run writes nothing and prints the change as a unified diff.",
]


def _set_help():
    return "\n".join([
        "Changes the given fields of the reader READER_ID of MANIFEST and nothing",
        "else, starting from the reader as it is in the file (a new reader is added",
        "as add adds it). --replace unsets every other field, so that the reader",
        "holds only the given fields. A reader whose model_name is empty is refused,",
        "and so, unless --no-validate, is one that fails validation.",
        "",
        *_keys_help(),
        "",
        "An empty value (key=) unsets an optional field, and gives a required one",
        "the empty text. Everything after the first = is the value.",
        "",
        *_IN_PLACE_HELP,
    ]) + "\n"


def _add_help():
    return "\n".join([
        "Appends the reader READER_ID with the given fields at the end of",
        "readers_config, in the style of the readers there; an id the manifest has",
        "is refused (set changes it). The reader is refused as set refuses it.",
        "",
        *_keys_help(),
        "",
        *_IN_PLACE_HELP,
    ]) + "\n"


def _remove_help():
    return "\n".join([
        "Takes the reader READER_ID out of MANIFEST: its lines, and the comment",
        "lines right above its id (no blank line between) indented at least as deep",
        "as the id, which belong to it.",
        "",
        *_IN_PLACE_HELP,
    ]) + "\n"


def _version():
    try:
        return metadata.version("corvane-config")
    except metadata.PackageNotFoundError:
        return "unknown"


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Check, show and edit the manifest of a corvane deployment.",
        epilog=_EXIT_STATUS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, summary, description, run, manifest=True):
        sub = commands.add_parser(
            name,
            help=summary,
            description=f"{summary}\n\n{description}" if description else summary,
            epilog=_EXIT_STATUS_HELP,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        if manifest:
            sub.add_argument("manifest", metavar="MANIFEST", help="path of the manifest file")
        sub.set_defaults(run=run, parser=sub)
        return sub

    check = command("check", "Report every problem of manifests.", _CHECK_HELP, _check, manifest=False)
    check.add_argument("manifests", metavar="MANIFEST", nargs="+", help="path of a manifest file, or -")
    check.add_argument("--format", choices=("text", "json", "github"), default="text",
                       help="how problems are printed (default: text)")
    check.add_argument("--strict", action="store_true", help="count warnings as problems (exit status 1)")

    get = command("get", "Show one reader's fields that are set.", _GET_HELP, _get)
    get.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    get.add_argument("--json", action="store_true", help="print a JSON object")

    command("list", "List the reader ids, one a line, sorted.", None, _list)

    def edit_options(sub, validates=True):
        sub.add_argument("--rewrite", action="store_true",
                         help="rewrite the whole manifest from its records instead of editing it in place")
        sub.add_argument("--dry-run", action="store_true", help="write nothing; print the change as a unified diff")
        if validates:
            sub.add_argument("--no-validate", action="store_true", help="write the reader without validating it")
        else:
            sub.set_defaults(no_validate=False)

    set_ = command("set", "Change fields of a reader of a manifest, or add it.", _set_help(), _set)
    set_.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    set_.add_argument("assignments", metavar="key=value", nargs="+", help="a field of the reader")
    set_.add_argument("--replace", action="store_true", help="unset every field not given")
    edit_options(set_)

    add = command("add", "Add a new reader to a manifest.", _add_help(), _add)
    add.add_argument("reader_id", metavar="READER_ID", help="the new reader's id")
    add.add_argument("assignments", metavar="key=value", nargs="+", help="a field of the reader")
    edit_options(add)

    remove = command("remove", "Remove a reader from a manifest.", _remove_help(), _remove)
    remove.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    edit_options(remove, validates=False)

    command("schema", "Print the JSON Schema of a manifest.",
            "Prints a JSON Schema (draft 2020-12) of the manifests that check passes:\n"
            "editors' YAML language servers validate and complete a manifest from it.\n"
            "Save it, and name it in a comment on the manifest's first line:\n\n"
            "  # yaml-language-server: $schema=corvane-manifest.schema.json\n",
            _schema, manifest=False)
    return parser


def main(argv=None):
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = _parser()
    for argument in argv:
        # Paths and ids go to the module as UTF-8.
        try:
            argument.encode("utf-8")
        except UnicodeEncodeError:
            parser.error(f"argument is not valid UTF-8: {argument!r}")
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except _Failed as failure:
        print(f"{PROG}: {failure}", file=sys.stderr)
        return failure.status
    except BrokenPipeError:
        # The reader of the output went away (`| head`): stop quietly, and keep
        # the interpreter from failing again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_PROBLEMS


if __name__ == "__main__":
    sys.exit(main())
