"""corvane-config get, list, set, add and remove: one reader shown, the
reader ids listed, and the edits of the public edit API."""

import json
import sys

import corvane_config

from .. import _tools, edit
from ..rules import READER_FIELDS, SECTION_FIELDS, SERVER_FIELDS, close_match
from .common import EXIT_OK, EXIT_PROBLEMS, Failed, did_you_mean, module_error, reader_label, unified_diff

SECTION_KEYS = tuple(SECTION_FIELDS)

GET_HELP = """\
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
            ids = edit.reader_ids(args.manifest)
        except Exception:
            ids = None
        if ids is not None and args.reader_id not in ids:
            raise Failed(EXIT_PROBLEMS, f"{args.manifest}: no reader with id {args.reader_id!r}"
                                         f"{did_you_mean(args.reader_id, ids)}") from None
        raise module_error(error, args.manifest) from None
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
        reader_ids = edit.reader_ids(args.manifest)
    except Exception as error:
        raise module_error(error, args.manifest) from None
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
            match = close_match(key, tuple(READER_FIELDS))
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


def _refused(args, refusal):
    """The message of a refused edit: a refusal by validation as one line per
    rule broken, at its field, as check prints them."""
    if not refusal.rules:
        return Failed(EXIT_PROBLEMS, f"{args.manifest}: {reader_label(args.reader_id)}: {refusal.reason}")
    lines = [f"{args.manifest}: {reader_label(args.reader_id)} would fail validation:"]
    lines += [f"  {rule.field}: {rule.message} [{rule.code}]" for rule in refusal.rules]
    lines.append("  (--no-validate writes it all the same)")
    return Failed(EXIT_PROBLEMS, "\n".join(lines))


def _edit(args, kind, changes=None, replace=False):
    """The edit through the public edit API: in place, or with --rewrite by
    rewriting the whole manifest from its records."""
    changes = changes or {}
    options = {"write": not args.dry_run, "rewrite": args.rewrite}
    try:
        if kind == "remove":
            result = edit.remove_reader(args.manifest, args.reader_id, **options)
        elif kind == "add":
            result = edit.add_reader(args.manifest, args.reader_id, changes, validate=not args.no_validate, **options)
        else:
            result = edit.set_fields(args.manifest, args.reader_id, changes, replace=replace,
                                     validate=not args.no_validate, **options)
    except edit.EditRefused as refusal:
        raise _refused(args, refusal) from None
    except edit.EditBlocked as blocked:
        raise Failed(EXIT_PROBLEMS, f"{args.manifest}:{blocked.line}: {reader_label(args.reader_id)}: "
                                    f"cannot {kind} in place: {blocked.reason}; --rewrite rewrites the whole file "
                                    "instead") from None
    except Exception as error:
        raise module_error(error, args.manifest) from None
    # A misspelled key's value would otherwise vanish unnoticed.
    for entry in result.dropped:
        print(f"{args.manifest}:{entry.line}:{entry.column}: warning: {unknown_key_message(entry)}; "
              f"{'the rewrite would drop it' if args.dry_run else 'dropped by the rewrite'}", file=sys.stderr)
    if args.dry_run:
        sys.stdout.write(unified_diff(args.manifest, result.before, result.after))
    return EXIT_OK


def _set(args):
    return _edit(args, "set", _parse_assignments(args.parser, args.assignments), replace=args.replace)


def _add(args):
    return _edit(args, "add", _parse_assignments(args.parser, args.assignments))


def _remove(args):
    return _edit(args, "remove")



def unknown_key_message(entry):
    where = {
        "section": entry.owner,
        "server": f"{entry.owner}.{SECTION_KEYS[0]}",
        "reader": reader_label(entry.owner),
    }[entry.place]
    known = {"section": SECTION_KEYS, "server": SERVER_FIELDS, "reader": READER_FIELDS}[entry.place]
    return f"unknown key {entry.key!r} in {where}{did_you_mean(entry.key, known)}"


def add_arguments(command):
    get = command("get", GET_HELP, _get)
    get.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    get.add_argument("--json", action="store_true", help="print a JSON object")

    command("list", None, _list)

    def edit_options(sub, validates=True):
        sub.add_argument("--rewrite", action="store_true",
                         help="rewrite the whole manifest from its records instead of editing it in place")
        sub.add_argument("--dry-run", action="store_true", help="write nothing; print the change as a unified diff")
        if validates:
            sub.add_argument("--no-validate", action="store_true", help="write the reader without validating it")
        else:
            sub.set_defaults(no_validate=False)

    set_ = command("set", _set_help(), _set)
    set_.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    set_.add_argument("assignments", metavar="key=value", nargs="+", help="a field of the reader")
    set_.add_argument("--replace", action="store_true", help="unset every field not given")
    edit_options(set_)

    add = command("add", _add_help(), _add)
    add.add_argument("reader_id", metavar="READER_ID", help="the new reader's id")
    add.add_argument("assignments", metavar="key=value", nargs="+", help="a field of the reader")
    edit_options(add)

    remove = command("remove", _remove_help(), _remove)
    remove.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    edit_options(remove, validates=False)
