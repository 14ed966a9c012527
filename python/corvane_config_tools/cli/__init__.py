"""corvane-config: check, show and edit the manifest of a corvane deployment.

Results go to standard output, messages to standard error. Exit status:
0 success; 1 problems found (in the manifest or in a reader); 2 usage error,
or a manifest cannot be read (or, for `set`, written).

The fields, their kinds, ranges and descriptions, the section keys and the
texts of the module's errors come from the module's own tables, through its
private tools module; nothing here restates them. This module parses the
command line and hands each command to its module.
"""

import argparse
import importlib
import json
import os
import sys

from .. import _tools
from .common import EXIT_OK, EXIT_PROBLEMS, EXIT_USAGE, PROG, Failed

# The commands, in the order --help lists them: each one's summary, and the
# module of this package that defines its arguments and runs it. A module is
# imported only for the command that runs, so that --version and a command's
# --help start without the others.
_COMMANDS = {
    "check": ("Report every problem of manifests.", "check"),
    "get": ("Show one reader's fields that are set.", "edit"),
    "list": ("List the reader ids, one a line, sorted.", "edit"),
    "set": ("Change fields of a reader of a manifest, or add it.", "edit"),
    "add": ("Add a new reader to a manifest.", "edit"),
    "remove": ("Remove a reader from a manifest.", "edit"),
    "schema": ("Print the JSON Schema of a manifest.", None),
    "lsp": ("Run the language server on standard input and output.", None),
}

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


def _version():
    # The module knows its version, and a metadata lookup costs more than the
    # rest of the tool's start.
    return _tools.version


def _schema(args):
    from ..schema import json_schema

    print(json.dumps(json_schema(), indent=2))
    return EXIT_OK


def _lsp(args):
    try:
        from ..lsp import serve
    except ImportError as error:  # its optional dependencies
        raise Failed(EXIT_USAGE, str(error)) from None
    return serve()


def _parser(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Check, show and edit the manifest of a corvane deployment.",
        epilog=_EXIT_STATUS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, description, run, manifest=True):
        summary = _COMMANDS[name][0]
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

    # The command given: the first argument that names one.
    wanted = next((argument for argument in argv if argument in _COMMANDS), None)
    module = _COMMANDS[wanted][1] if wanted else None
    for name, (summary, home) in _COMMANDS.items():
        if name in commands.choices:
            continue  # defined with the others of its module
        if home is not None and home == module:
            importlib.import_module(f".{home}", __name__).add_arguments(command)
        elif name == "schema":
            command("schema",
                    "Prints a JSON Schema (draft 2020-12) of the manifests that check --strict\n"
                    "passes, with the reader rules a schema can say (the devices, the form of\n"
                    "cuda_visible_devices, tensor_parallel's rules): editors' YAML language\n"
                    "servers validate and complete a manifest from it, and check-jsonschema\n"
                    "checks one in CI. Save it, and name it in a comment on the manifest's\n"
                    "first line:\n\n"
                    "  # yaml-language-server: $schema=corvane-manifest.schema.json\n",
                    _schema, manifest=False)
        elif name == "lsp":
            command("lsp",
                    "Gives an editor the check's findings as you type, hover, completion,\n"
                    "quick fixes, the readers' outline and go to definition of aliases.\n"
                    "Needs the lsp extra: pip install 'corvane-config[lsp]'.",
                    _lsp, manifest=False)
        else:
            commands.add_parser(name, help=summary)
    return parser


def main(argv=None):
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = _parser(argv)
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
    except Failed as failure:
        print(f"{PROG}: {failure}", file=sys.stderr)
        return failure.status
    except BrokenPipeError:
        # The reader of the output went away (`| head`): stop quietly, and keep
        # the interpreter from failing again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_PROBLEMS


if __name__ == "__main__":
    sys.exit(main())
