"""corvane-config: check, show and edit the manifest of a corvane deployment.

Results go to standard output, messages to standard error. Exit status:
0 success; 1 problems found (in the manifest or in a reader); 2 usage error,
or a manifest cannot be read (or, for `set`, written).

The fields, their kinds, ranges and descriptions, the section keys and the
texts of the module's errors come from the module's own tables, through its
private tools module; nothing here restates them.
"""

import argparse
import json
import os
import sys

import _corvane_config_tools as _tools
import corvane_config
import corvane_config_check as check_api
from corvane_config_check import formats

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


def _did_you_mean(word, names):
    match = check_api._close_match(word, tuple(names))
    return f" (did you mean {match!r}?)" if match else ""


# ---- check ----------------------------------------------------------------


def _unknown_key_message(entry):
    where = {
        "section": entry["owner"],
        "server": f"{entry['owner']}.{SECTION_KEYS[0]}",
        "reader": _reader_label(entry["owner"]),
    }[entry["place"]]
    known = {"section": SECTION_KEYS, "server": SERVER_FIELDS, "reader": READER_FIELDS}[entry["place"]]
    return f"unknown key {entry['key']!r} in {where}{_did_you_mean(entry['key'], known)}"


def _code_list(value):
    """The codes of a --select or --ignore argument: codes, names or first
    characters of codes, or ALL, comma separated."""
    names = [name.strip() for name in value.split(",") if name.strip()]
    try:
        check_api.Settings.of(select=names)
    except check_api.SettingsError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return names


def _settings_of(args):
    """A file's settings: those of --config, or of its nearest settings file,
    with the command line's on top. One lookup per directory."""
    from pathlib import Path

    try:
        given = check_api._read_settings_file(Path(args.config)) if args.config else None
    except check_api.SettingsError as error:
        raise _Failed(EXIT_USAGE, str(error)) from None
    if args.config and given is None:
        raise _Failed(EXIT_USAGE, f"{args.config}: no settings there (a pyproject.toml needs a "
                                  "[tool.corvane-config] table)")
    kept = {}

    def settings_of(path):
        source = given
        if source is None:
            directory = os.path.dirname(os.path.abspath(path))
            if directory not in kept:
                kept[directory] = check_api._nearest_settings(Path(directory))
            source = kept[directory]
        settings = check_api.Settings() if source is None else source.for_file(path)
        return settings.merged(select=args.select, ignore=args.ignore or (), strict=args.strict)

    return settings_of


def _colour_wanted(stream):
    # NO_COLOR (no-color.org) is the reader's own wish and wins over
    # FORCE_COLOR (force-color.org), which CI systems set for every tool.
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("FORCE_COLOR"):
        return True
    return stream.isatty()


def _plural(count, word, words=None):
    return f"{count} {word if count == 1 else words or word + 's'}"


def _check_stdin(args, settings_of, sources, checked):
    """The findings of standard input, under the name --stdin-filename gives
    it; its lines are kept for the text format."""
    name = args.stdin_filename or STDIN_NAME
    # Settings as for a file of that name, or one in the directory the check runs in.
    settings = settings_of(args.stdin_filename or os.path.join(os.getcwd(), STDIN_NAME))
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
    except UnicodeDecodeError:
        sources[name] = None
        checked.append(name)
        return check_api.file_finding(name, "CV401", "standard input is not UTF-8 text", settings)
    if args.manifests_only and not check_api.is_manifest_text(text):
        return []
    sources[name] = check_api._yaml_lines(text)
    checked.append(name)
    return check_api.check_text(text, name, settings)


# The fixes --fix makes: a misspelled key renamed to its one close match,
# the later of two copies of a key that agree taken out, a merge key written
# out as the entries it merges. --unsafe-fixes also takes out unknown keys,
# whose values are lost, and adds a reader's missing required fields with
# values to review, marked so by a comment.
_SAFE_FIXES = ("rename-key", "remove-duplicate", "expand-merge-key")
_UNSAFE_FIXES = ("remove-key", "add-missing-fields")
_REVIEW = "review: written by corvane-config check --unsafe-fixes"
# A fix the core refuses beside another one (two fixes in the mapping of a
# merge key) is made in a later round, on the text the round before left.
_FIX_ROUNDS = 10


def _fixable(finding, unsafe=False):
    fix = finding.rule.fix
    if not finding.field_path or fix not in (_SAFE_FIXES + _UNSAFE_FIXES if unsafe else _SAFE_FIXES):
        return False
    if fix == "add-missing-fields":
        # The fields of readers; a server setting has no value to guess.
        return finding.reader is not None and finding.field_path[:2] == (check_api.MANIFEST_KEY, "readers_config")
    return fix != "rename-key" or finding.suggestion is not None


def _key_fix(finding):
    """The fix of a finding as the core takes it."""
    if finding.rule.fix == "rename-key":
        return finding.rule.fix, finding.field_path, finding.suggestion
    if finding.rule.fix == "add-missing-fields":
        return (finding.rule.fix, finding.field_path, check_api.fill_in_value(finding.field_path[-1], finding.reader),
                _REVIEW)
    return finding.rule.fix, finding.field_path, None


def _fix_files(findings, stdin_names, settings_of, write, unsafe):
    """Makes the fixes of the findings, file by file (standard input is not
    fixed), each round in one call of the core, which reads each fix back:
    {file: (text before, text after, the findings fixed)} for each file a
    fix changes. Without `write`, nothing is written, and each round works on
    the text the one before made."""
    by_file = {}
    for f in findings:
        if f.file not in stdin_names:
            by_file.setdefault(f.file, []).append(f)
    fixed = {}
    for name, found in by_file.items():
        before = text = None
        made = []
        for _ in range(_FIX_ROUNDS):
            fixes = [f for f in found if _fixable(f, unsafe)]
            if not fixes:
                break
            edits = [_key_fix(f) for f in fixes]
            try:
                if write:
                    first, after, refused = _tools.edit_keys(name, edits)
                else:
                    if text is None:
                        with open(name, encoding="utf-8") as stream:
                            text = stream.read()
                    first = text
                    after, refused = _tools.edit_keys_in_text(text, edits)
            except Exception as error:
                raise _module_error(error, name) from None
            before = first if before is None else before
            done = [f for f, why in zip(fixes, refused) if why is None]
            if not done:
                break
            made += done
            text = after
            found = check_api.check_text(after, name, settings_of(name))
        if made:
            fixed[name] = (before, text, made)
    return fixed


def _fix_shown(finding):
    """What a fix made, for --show-fixes."""
    key = finding.field_path[-1]
    if finding.rule.fix == "rename-key":
        return f"{key} -> {finding.suggestion}"
    if finding.rule.fix == "expand-merge-key":
        return f"{key} written out"
    if finding.rule.fix == "add-missing-fields":
        return f"{key} added, to review"
    return f"{key} removed"


def _print_statistics(findings):
    counts = {}
    for f in findings:
        counts[f.code] = counts.get(f.code, 0) + 1
    width = max((len(str(n)) for n in counts.values()), default=1)
    for code, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        rule = check_api.RULES[code]
        marker = "[*]" if rule.fix in _SAFE_FIXES else "   "
        print(f"{count:>{width}}\t{code}\t{marker} {rule.name}")


def _check_command(args):
    if args.add_ignore and (args.fix or args.diff or args.watch):
        raise _Failed(EXIT_USAGE, "--add-ignore cannot be given with --fix, --diff or --watch")
    if not args.watch:
        return _check(args)
    return _watch(args)


def _add_ignores(findings, stdin_names):
    """--add-ignore: each line with findings gets a suppression comment of
    their codes, file by file, through the core, which reads each line back
    (standard input is not changed). The status is 1 where a line could not
    take one."""
    by_file = {}
    for f in findings:
        if f.line is not None and f.file not in stdin_names:
            by_file.setdefault(f.file, []).append(f)
    added = failed = 0
    for name, found in by_file.items():
        try:
            with open(name, encoding="utf-8") as stream:
                lines = check_api.ignore_lines(stream.read(), found)
            _, _, refused = _tools.edit_comments(name, lines)
        except Exception as error:
            raise _module_error(error, name) from None
        for (line, _, _), why in zip(lines, refused):
            if why is None:
                added += 1
            else:
                failed += 1
                print(f"{PROG}: {name}:{line}: no ignore comment added: {why}", file=sys.stderr)
    print(f"Added {_plural(added, 'ignore comment')}.", file=sys.stderr)
    return EXIT_PROBLEMS if failed else EXIT_OK


# The files whose change starts another check: manifests and settings files.
_WATCHED_SUFFIXES = (".yaml", ".yml", ".toml")


def _watch(args):
    """check, then again each time a watched file changes, until interrupted."""
    if "-" in args.manifests:
        raise _Failed(EXIT_USAGE, "--watch cannot watch standard input")
    try:
        import watchfiles
    except ImportError:
        raise _Failed(EXIT_USAGE, "`corvane-config check --watch` needs watchfiles, which is not installed: "
                                  "pip install 'corvane-config[watch]'") from None

    def once():
        try:
            _check(args)
        except _Failed as failure:
            print(f"{PROG}: {failure}", file=sys.stderr)
        sys.stdout.flush()

    # A file named is watched through its directory: editors and the tool's
    # own edits replace a file by renaming a new one over it, which a watch
    # of the file itself would not follow.
    files = {os.path.abspath(path) for path in args.manifests if not os.path.isdir(path)}
    watched = {os.path.dirname(path) for path in files} | {path for path in args.manifests if os.path.isdir(path)}
    directories = [os.path.abspath(path) for path in args.manifests if os.path.isdir(path)]

    def wanted(change, path):
        path = os.path.abspath(path)
        if not path.endswith(_WATCHED_SUFFIXES):
            return False
        inside = any(path.startswith(directory + os.sep) for directory in directories)
        return inside or path in files or os.path.basename(path) in check_api.SETTINGS_FILES

    try:
        # The first check runs once the watch has begun (its first, empty,
        # yield), so that no change made after it goes unseen.
        first = True
        for changes in watchfiles.watch(*sorted(watched), watch_filter=wanted, raise_interrupt=False,
                                        yield_on_timeout=True, rust_timeout=200):
            if first:
                first = False
                once()
            if changes:
                print(f"{PROG}: {_plural(len(changes), 'file')} changed; checking again", file=sys.stderr)
                once()
    except KeyboardInterrupt:
        pass
    return EXIT_OK


def _check(args):
    if args.format not in formats.FORMATS:
        raise _Failed(EXIT_USAGE, f"{_FORMAT_VARIABLE}={args.format!r} names no format (the formats: "
                                  f"{', '.join(formats.FORMATS)})")
    settings_of = _settings_of(args)
    findings = []
    sources = {}  # file name -> its lines, for the text format
    checked = []  # the names of the files checked
    stdin_names = set()

    def check_all(paths):
        found = []
        for path in paths:
            if path == "-":
                found += _check_stdin(args, settings_of, sources, checked)
                stdin_names.add(args.stdin_filename or STDIN_NAME)
            else:
                found += check_api.check_paths([path], settings_of, manifests_only=args.manifests_only,
                                               on_file=checked.append)
        return found

    try:
        findings = check_all(args.manifests)
        if args.add_ignore:
            return _add_ignores(findings, stdin_names)
        fixed = {}
        if args.fix or args.diff:
            fixed = _fix_files(findings, stdin_names, settings_of, write=not args.diff, unsafe=args.unsafe_fixes)
        if args.diff:
            for name, (before, after, _) in fixed.items():
                sys.stdout.write(_unified_diff(name, before, after))
            made = sum(len(made) for _, _, made in fixed.values())
            print(f"Would fix {_plural(made, 'error')}." if made else "No fixes available.", file=sys.stderr)
            return EXIT_PROBLEMS if made else EXIT_OK
        if fixed:
            # The files fixed are checked again: their findings are what is
            # left, in the place of the findings they had.
            again = {name: check_api.check_paths([name], settings_of) for name in fixed}
            left = []
            for f in findings:
                if f.file not in fixed:
                    left.append(f)
                elif f.file in again:
                    left += again.pop(f.file)
            findings = left
    except check_api.SettingsError as error:
        raise _Failed(EXIT_USAGE, str(error)) from None
    made = [f for _, _, fixes in fixed.values() for f in fixes]
    if args.show_fixes and made and not args.silent:
        print(f"Fixed {_plural(len(made), 'error')}:")
        for f in made:
            print(f"- {f.file}:{f.line}:{f.column}: {_fix_shown(f)} [{f.code}]")
    if args.silent:
        pass
    elif args.statistics:
        _print_statistics(findings)
    else:
        report = formats.Report(files=len(checked), fixed=len(made) if args.fix else None, quiet=args.quiet,
                                colour=args.format in ("text", "full") and _colour_wanted(sys.stdout),
                                sources=sources)
        formats.FORMATS[args.format](findings, report, sys.stdout)
    if args.exit_zero:
        return EXIT_OK
    if made and args.exit_non_zero_on_fix:
        return EXIT_PROBLEMS
    return EXIT_PROBLEMS if any(f.severity == "error" for f in findings) else EXIT_OK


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
        # The module's text names a fixed file; the tool names the one read.
        try:
            ids = _tools.reader_ids(args.manifest)
        except Exception:
            ids = None
        if ids is not None and args.reader_id not in ids:
            raise _Failed(EXIT_PROBLEMS, f"{args.manifest}: no reader with id {args.reader_id!r}"
                                         f"{_did_you_mean(args.reader_id, ids)}") from None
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
            match = check_api._close_match(key, tuple(READER_FIELDS))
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


def _refused(args, refusal, rules):
    """The message of a refused edit: a refusal by validation as one line per
    rule broken, at its field, as check prints them."""
    if not rules:
        return _Failed(EXIT_PROBLEMS, f"{args.manifest}: {_reader_label(args.reader_id)}: {refusal}")
    lines = [f"{args.manifest}: {_reader_label(args.reader_id)} would fail validation:"]
    lines += [f"  {rule['field']}: {rule['message']} [{check_api._RULE_CODES[rule['rule']]}]" for rule in rules]
    lines.append("  (--no-validate writes it all the same)")
    return _Failed(EXIT_PROBLEMS, "\n".join(lines))


def _unified_diff(path, before, after):
    import difflib  # only --dry-run's diff needs it

    lines = difflib.unified_diff(before.splitlines(keepends=True), after.splitlines(keepends=True),
                                 fromfile=path, tofile=path)
    # As diff marks a last line without its line break.
    return "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n" for line in lines)


def _rewrite(args, kind, changes, replace):
    """The edit by rewriting the whole manifest from its records."""
    numbers = {key: int(_tools.parse_number(value)) if value is not None and READER_FIELDS[key]["kind"] == "integer"
               else value for key, value in changes.items()}
    try:
        before, after, refusal, dropped, rules = _tools.edit_reader(
            args.manifest, args.reader_id, numbers, kind=kind,
            replace=replace, validate=not args.no_validate, write=not args.dry_run,
        )
    except Exception as error:
        raise _module_error(error, args.manifest) from None
    if refusal is not None:
        raise _refused(args, refusal, rules)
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
            before, after, refusal, blocked, rules = _tools.edit_manifest(
                args.manifest, args.reader_id, kind, changes,
                replace=replace, validate=not args.no_validate, write=not args.dry_run,
            )
        except Exception as error:
            raise _module_error(error, args.manifest) from None
        if refusal is not None:
            raise _refused(args, refusal, rules)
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


def _merged(schema, fragment):
    """The schema with a rule's fragment merged in: objects merged key by
    key, the rules of allOf appended."""
    for key, value in fragment.items():
        if key == "allOf":
            schema[key] = [*schema.get(key, []), *value]
        elif isinstance(value, dict) and isinstance(schema.get(key), dict):
            _merged(schema[key], value)
        else:
            schema[key] = value
    return schema


def json_schema():
    """The JSON Schema (draft 2020-12) of a manifest that `check --strict`
    passes, as far as a schema can say it, for editors' YAML language servers
    and check-jsonschema."""
    reader = {
        "type": "object",
        "description": "One reader: a model-serving worker.",
        "properties": {name: _value_schema(field, not field["required"]) for name, field in READER_FIELDS.items()},
        "required": [name for name, field in READER_FIELDS.items() if field["required"]],
        "additionalProperties": False,
    }
    # The reader rules that a schema can say, each from its row of the codes.
    for row in _tools.finding_codes:
        if row["schema"] is not None:
            _merged(reader, json.loads(row["schema"]))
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


# ---- lsp ------------------------------------------------------------------


def _lsp(args):
    try:
        from corvane_config_lsp import serve
    except ImportError as error:  # its optional dependencies
        raise _Failed(EXIT_USAGE, str(error)) from None
    return serve()


# ---- the command line ----------------------------------------------------

_EXIT_STATUS_HELP = """\
exit status:
  0  success (check: no error found, though warnings may be; with
     --exit-zero whatever is found)
  1  problems found: in a manifest (it cannot be decoded), in a reader
     (validation, or the check of model_name by set and add), no such
     reader, or an edit that cannot be made in place; check --strict:
     warnings too; check --diff: something to fix; check
     --exit-non-zero-on-fix: something fixed
  2  usage error, or a manifest cannot be read (set, add, remove: or written)
"""

_CHECK_HELP = """\
Reports every problem of each MANIFEST: syntax errors, wrong values, missing
and duplicate fields, misspelled and unknown keys, merge keys, and readers
that fail validation, each at its key or value, with a stable code (CV001,
...). A directory is searched for *.yaml and *.yml files (hidden directories
left out), and those without a top-level `corvane` key are skipped; a file
named is always checked (with --manifests-only, only when it is a manifest).
'-' reads standard input (--stdin-filename names it). A file that cannot be
read, a file name that is not UTF-8 and a directory without manifests are
findings too.

Which codes are reported, and how severe they are, comes from the settings
file nearest each file (.corvane-config.toml, corvane-config.toml, or the
[tool.corvane-config] table of pyproject.toml: select, ignore, severity,
strict, per-file-ignores), or from --config; --select, --ignore and --strict
go on top of it. A comment `# corvane: ignore[CODE]` silences CODE on its
line, `# corvane: ignore-file` every code in the file.

--fix renames each misspelled key (CV201) to its field and takes out the
later of two copies of a key that agree (CV103), in place, where nothing
else changes, and reports what is left; --unsafe-fixes also takes out
unknown keys (CV202); --diff shows those changes and writes nothing.

--format text (the default) prints each finding as compilers do,

  FILE:LINE:COLUMN: error: MESSAGE [CODE]      (or warning:)

followed by the source line and carets under the key or value, then one
summary line (errors, warnings, files checked). Colour on a terminal, or
when FORCE_COLOR is set; never when NO_COLOR is set. --format json prints one
JSON array of findings (code, severity, file, line, column, end_line,
end_column, reader, field_path, message, library_text, suggestion; positions
are null where there are none); --format github prints ::error and ::warning workflow
commands, which annotate a pull request; --format sarif prints a SARIF 2.1.0
log for code scanning. As ruff's: concise (one line a finding), grouped (by
file), full (text), json-lines, gitlab (a code quality report), azure
(##vso logging commands), junit (XML), pylint and rdjson (reviewdog's).

The exit status is 1 when an error is reported (with --strict, any finding).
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
        "holds only the given fields. A reader left with an empty model_name (a new",
        "or replaced one without it, or one set empty) is refused, and so, unless",
        "--no-validate, is one that fails validation; a change of other fields keeps",
        "an empty model_name as it is.",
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


# The environment variable that gives --format its default, as ruff's
# RUFF_OUTPUT_FORMAT does (CI sets it once for every call).
_FORMAT_VARIABLE = "CORVANE_CONFIG_OUTPUT_FORMAT"


def _default_format():
    # One the tool does not know is left to argparse, which names the choices.
    return os.environ.get(_FORMAT_VARIABLE) or "text"


def _version():
    # The module knows its version, and a metadata lookup costs more than the
    # rest of the tool's start.
    return _tools.version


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

    check = command("check", "Report every problem of manifests.", _CHECK_HELP, _check_command, manifest=False)
    check.add_argument("manifests", metavar="PATH", nargs="+",
                       help="a manifest file, a directory to search for manifests, or - for standard input")
    check.add_argument("--format", "--output-format", choices=tuple(formats.FORMATS), metavar="FORMAT",
                       default=_default_format(),
                       help=f"how findings are printed: {', '.join(formats.FORMATS)} (default: text, or "
                            f"{_FORMAT_VARIABLE} where it is set)")
    check.add_argument("--strict", action="store_true", help="every warning is an error (exit status 1)")
    check.add_argument("--config", metavar="FILE",
                       help="take the settings from FILE (a corvane-config.toml, or a pyproject.toml's "
                            "[tool.corvane-config]) for every file, in place of each file's nearest")
    check.add_argument("--select", metavar="CODES", type=_code_list,
                       help="report only these codes, names or code prefixes (CV1), comma separated "
                            "(in place of pyproject's select)")
    check.add_argument("--ignore", metavar="CODES", type=_code_list,
                       help="never report these codes, names or code prefixes, comma separated "
                            "(besides pyproject's ignore)")
    check.add_argument("--stdin-filename", metavar="NAME",
                       help="the name standard input (-) goes by: in findings and for finding its settings")
    check.add_argument("--manifests-only", action="store_true",
                       help="skip the files named that have no top-level corvane key (for pre-commit)")
    check.add_argument("--fix", action="store_true",
                       help="rename each misspelled key to the field it is a close match of, take out the later "
                            "of two copies of a key that agree and write merge keys out, in place, then report what "
                            "is left")
    check.add_argument("--unsafe-fixes", action="store_true",
                       help="with --fix or --diff, also take out unknown keys (CV202), whose values are lost, and "
                            "add the missing required fields of readers (CV102) with values to review")
    check.add_argument("--diff", action="store_true",
                       help="print the changes --fix would make as a unified diff, and write nothing")
    check.add_argument("--add-ignore", action="store_true",
                       help="silence every finding reported: add its code to a `# corvane: ignore[CODES]` comment "
                            "at the end of its line, in place, and report nothing else")
    check.add_argument("--show-fixes", action="store_true", help="with --fix, list what was fixed")
    check.add_argument("--exit-non-zero-on-fix", action="store_true",
                       help="with --fix, exit with status 1 when anything was fixed")
    check.add_argument("--exit-zero", action="store_true", help="exit with status 0 even when problems are found")
    check.add_argument("--statistics", action="store_true",
                       help="print how many findings each code has, in place of the findings ([*]: --fix fixes it)")
    check.add_argument("--watch", action="store_true",
                       help="check again each time a manifest or settings file under PATH changes, until "
                            "interrupted (the watch extra: watchfiles)")
    check.add_argument("-q", "--quiet", action="store_true", help="print the findings without the summary line")
    check.add_argument("-s", "--silent", action="store_true", help="print nothing; the exit status tells")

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
            "Prints a JSON Schema (draft 2020-12) of the manifests that check --strict\n"
            "passes, with the reader rules a schema can say (the devices, the form of\n"
            "cuda_visible_devices, tensor_parallel's rules): editors' YAML language\n"
            "servers validate and complete a manifest from it, and check-jsonschema\n"
            "checks one in CI. Save it, and name it in a comment on the manifest's\n"
            "first line:\n\n"
            "  # yaml-language-server: $schema=corvane-manifest.schema.json\n",
            _schema, manifest=False)

    command("lsp", "Run the language server on standard input and output.",
            "Gives an editor the check's findings as you type, hover, completion,\n"
            "quick fixes, the readers' outline and go to definition of aliases.\n"
            "Needs the lsp extra: pip install 'corvane-config[lsp]'.",
            _lsp, manifest=False)
    return parser


def main(argv=None):
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = _parser()
    # check reports a path that is not UTF-8 as a finding of its own.
    for argument in argv if argv[:1] != ["check"] else ():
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
