"""corvane-config: check, show and edit the manifest of a corvane deployment.

Results go to standard output, messages to standard error. Exit status:
0 success; 1 problems found (in the manifest or in a reader); 2 usage error,
or the manifest cannot be read (or, for `set`, written).
"""

import argparse
import json
import sys

import _corvane_config_tools as _tools
import corvane_config

PROG = "corvane-config"

EXIT_OK = 0
EXIT_PROBLEMS = 1
EXIT_USAGE = 2

# The reader fields in the order the manifest writes them.
FIELDS = (
    "model_name",
    "device",
    "consumer_group",
    "redis_host",
    "internal_gateway_ip",
    "access_token",
    "log_level",
    "backend",
    "cuda_visible_devices",
    "max_batch_size",
    "batch_duration_millis",
    "tensor_parallel",
    "quant_type",
    "max_sequence_length",
    "nvlink_unavailable",
    "disable_static",
    "disable_cuda_graph",
    "cuda_graph_cache_capacity",
    "disable_paged_attention",
    "page_cache_size",
)

# The keywords of ReaderConfig(...): the text ones, and the integer ones with
# their largest value.
TEXT_KEYS = ("model_name", "device", "consumer_group", "log_level", "cuda_visible_devices")
INT_KEYS = {
    "max_batch_size": 2**64 - 1,
    "tensor_parallel": 2**32 - 1,
    "max_sequence_length": 2**32 - 1,
}
# The keys for which an empty value (`key=`) leaves the field unset.
UNSETTABLE_KEYS = ("cuda_visible_devices", *INT_KEYS)

# Texts of the module's errors that say the file itself could not be used.
_FILE_ERROR_PREFIXES = ("File Not Found on path: ", "Error Writing to file: ")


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


# ---- check ----------------------------------------------------------------


def _check(args):
    path = args.manifest
    problems = []  # (where, text)

    try:
        reader_ids = _tools.reader_ids(path)
    except Exception as error:
        if _is_file_error(error):
            raise _module_error(error, path) from None
        problems.append(("manifest", str(error)))
        reader_ids = []

    try:
        _tools.check_update_form(path)
    except Exception as error:
        if _is_file_error(error):
            raise _module_error(error, path) from None
        # A manifest that cannot be read fails the update form too, mostly
        # with the same text; say it once.
        if all(text != str(error) for _, text in problems):
            problems.append(("manifest, for an update", str(error)))

    for reader_id in reader_ids:
        try:
            corvane_config.read_corvane_readers_config(path, reader_id).validate()
        except Exception as error:
            if _is_file_error(error):
                raise _module_error(error, path) from None
            problems.append((_reader_label(reader_id), str(error)))

    for where, text in problems:
        print(f"{path}: {where}: {text}")
    return EXIT_PROBLEMS if problems else EXIT_OK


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
    fields = reader.dict_without_optionals()
    if reader.cuda_visible_devices is not None:
        fields["cuda_visible_devices"] = reader.cuda_visible_devices
    ordered = {name: fields[name] for name in FIELDS if name in fields}
    ordered.update(sorted((name, value) for name, value in fields.items() if name not in ordered))

    if args.json:
        print(json.dumps(ordered, indent=2, ensure_ascii=False))
    else:
        for name, value in ordered.items():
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


# ---- set ------------------------------------------------------------------


def _parse_assignments(parser, assignments):
    """The keywords for ReaderConfig(...) from `key=value` arguments."""
    keywords = {}
    for assignment in assignments:
        key, equals, value = assignment.partition("=")
        if not equals:
            parser.error(f"expected key=value, got {assignment!r}")
        if key not in TEXT_KEYS and key not in INT_KEYS:
            parser.error(f"unknown key {key!r}; the keys are: {', '.join((*TEXT_KEYS, *INT_KEYS))}")
        if key in keywords:
            parser.error(f"{key} given more than once")
        if value == "" and key in UNSETTABLE_KEYS:
            keywords[key] = None
        elif key in INT_KEYS:
            if not (value.isascii() and value.isdigit()):
                parser.error(f"{key} must be a whole number written in digits, got {value!r}")
            number = int(value)
            if number > INT_KEYS[key]:
                parser.error(f"{key} must be at most {INT_KEYS[key]}, got {value}")
            keywords[key] = number
        else:
            keywords[key] = value
    return keywords


def _set(args):
    keywords = _parse_assignments(args.parser, args.assignments)
    label = f"{args.manifest}: {_reader_label(args.reader_id)}"
    try:
        reader = corvane_config.ReaderConfig(**keywords)
    except TypeError as error:
        raise _Failed(EXIT_PROBLEMS, f"{label}: {error}") from None
    if not args.no_validate:
        try:
            reader.validate()
        except Exception as error:
            raise _Failed(EXIT_PROBLEMS, f"{label}: {error}") from None
    try:
        reader.add_to_manifest_yaml(args.manifest, args.reader_id)
    except Exception as error:
        raise _module_error(error, args.manifest) from None
    return EXIT_OK


# ---- the command line ----------------------------------------------------

_EXIT_STATUS_HELP = """\
exit status:
  0  success (check: no problem found)
  1  problems found: in the manifest (it cannot be decoded), in a reader
     (validation, or the checks of the reader's constructor), or no such reader
  2  usage error, or the manifest cannot be read (set: or written)
"""

_CHECK_HELP = """\
Decodes MANIFEST as a lookup reads it and as an update reads it (every server
setting required), and validates every reader. Each problem is printed as one
line on standard output, in the module's own words:

  MANIFEST: manifest: TEXT                 the manifest cannot be decoded
                                           (no reader id: TEXT gives the path,
                                           line and column of the fault)
  MANIFEST: manifest, for an update: TEXT  it can be read, but not updated
  MANIFEST: reader 'ID': TEXT              the reader fails validation

Nothing is printed for a clean manifest.
"""

_GET_HELP = """\
Prints the fields of one reader that are set, in the order the manifest
writes them, as `name: value` lines; texts that are empty, have leading or
trailing blanks or unprintable characters are shown double-quoted. With
--json, a JSON object instead (texts as strings, numbers as numbers).
"""

_SET_HELP = f"""\
Builds a reader from the key=value arguments, validates it (unless
--no-validate) and adds it to MANIFEST under READER_ID, replacing the reader
with that id. The whole manifest is rewritten (comments and unknown keys are
not kept).

keys:
  text:    {', '.join(TEXT_KEYS)}
  integer: {', '.join(INT_KEYS)} (decimal digits)
  model_name and device are required; device is cpu or cuda.

An empty value (key=) leaves these unset, the same as not giving them:
  {', '.join(UNSETTABLE_KEYS)}
and sets the other text keys to the empty text.
"""


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Check, show and edit the manifest of a corvane deployment.",
        epilog=_EXIT_STATUS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, summary, description, run):
        sub = commands.add_parser(
            name,
            help=summary,
            description=f"{summary}\n\n{description}" if description else summary,
            epilog=_EXIT_STATUS_HELP,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        sub.add_argument("manifest", metavar="MANIFEST", help="path of the manifest file")
        sub.set_defaults(run=run, parser=sub)
        return sub

    command("check", "Report every problem of a manifest.", _CHECK_HELP, _check)

    get = command("get", "Show one reader's fields that are set.", _GET_HELP, _get)
    get.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    get.add_argument("--json", action="store_true", help="print a JSON object")

    command("list", "List the reader ids, one a line, sorted.", None, _list)

    set_ = command("set", "Add a reader to a manifest, or replace it.", _SET_HELP, _set)
    set_.add_argument("reader_id", metavar="READER_ID", help="the reader's id")
    set_.add_argument("assignments", metavar="key=value", nargs="+", help="a field of the reader")
    set_.add_argument("--no-validate", action="store_true", help="add the reader without validating it")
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


if __name__ == "__main__":
    sys.exit(main())
