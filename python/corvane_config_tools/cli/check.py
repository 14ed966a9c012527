"""corvane-config check: the findings of manifests in every format, the
fixes of --fix, the suppressions of --add-ignore, and --watch."""

import argparse
import os
import sys

from .. import check as check_api
from .. import formats
from .. import settings as settings_api
from ..rules import RULES
from . import fix
from .common import EXIT_OK, EXIT_PROBLEMS, EXIT_USAGE, PROG, Failed, plural, unified_diff

STDIN_NAME = check_api.STDIN_NAME

HELP = """\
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

--fix renames each misspelled key (CV201) to its field, takes out the later
of two copies of a key that agree (CV103) and writes merge keys out (CV203),
in place, where nothing else changes, and reports what is left;
--unsafe-fixes also takes out unknown keys (CV202) and adds the missing
required fields of readers (CV102) with values to review; --diff shows
those changes and writes nothing. --add-ignore silences what is found with
`# corvane: ignore[CODES]` comments.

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

# The environment variable that gives --format its default, as ruff's
# RUFF_OUTPUT_FORMAT does (CI sets it once for every call).
_FORMAT_VARIABLE = "CORVANE_CONFIG_OUTPUT_FORMAT"


def _default_format():
    # One the tool does not know is left to argparse, which names the choices.
    return os.environ.get(_FORMAT_VARIABLE) or "text"


def _code_list(value):
    """The codes of a --select or --ignore argument: codes, names or first
    characters of codes, or ALL, comma separated."""
    names = [name.strip() for name in value.split(",") if name.strip()]
    try:
        settings_api.Settings.of(select=names)
    except settings_api.SettingsError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return names


def _settings_of(args):
    """A file's settings: those of --config, or of its nearest settings file,
    with the command line's on top. One lookup per directory."""
    from pathlib import Path

    try:
        given = settings_api.read_settings_file(Path(args.config)) if args.config else None
    except settings_api.SettingsError as error:
        raise Failed(EXIT_USAGE, str(error)) from None
    if args.config and given is None:
        raise Failed(EXIT_USAGE, f"{args.config}: no settings there (a pyproject.toml needs a "
                                  "[tool.corvane-config] table)")
    kept = {}

    def settings_of(path):
        source = given
        if source is None:
            directory = os.path.dirname(os.path.abspath(path))
            if directory not in kept:
                kept[directory] = settings_api.nearest_settings(Path(directory))
            source = kept[directory]
        settings = settings_api.Settings() if source is None else source.for_file(path)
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
    sources[name] = check_api.yaml_lines(text)
    checked.append(name)
    return check_api.check_text(text, name, settings)


def _print_statistics(findings):
    counts = {}
    for f in findings:
        counts[f.code] = counts.get(f.code, 0) + 1
    width = max((len(str(n)) for n in counts.values()), default=1)
    for code, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        rule = RULES[code]
        marker = "[*]" if rule.fix in fix.SAFE_FIXES else "   "
        print(f"{count:>{width}}\t{code}\t{marker} {rule.name}")


def run(args):
    if args.add_ignore and (args.fix or args.diff or args.watch):
        raise Failed(EXIT_USAGE, "--add-ignore cannot be given with --fix, --diff or --watch")
    if not args.watch:
        return _check(args)
    return _watch(args)


# The files whose change starts another check: manifests and settings files.
_WATCHED_SUFFIXES = (".yaml", ".yml", ".toml")


def _watch(args):
    """check, then again each time a watched file changes, until interrupted."""
    if "-" in args.manifests:
        raise Failed(EXIT_USAGE, "--watch cannot watch standard input")
    try:
        import watchfiles
    except ImportError:
        raise Failed(EXIT_USAGE, "`corvane-config check --watch` needs watchfiles, which is not installed: "
                                  "pip install 'corvane-config[watch]'") from None

    def once():
        try:
            _check(args)
        except Failed as failure:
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
        return inside or path in files or os.path.basename(path) in settings_api.SETTINGS_FILES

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
                print(f"{PROG}: {plural(len(changes), 'file')} changed; checking again", file=sys.stderr)
                once()
    except KeyboardInterrupt:
        pass
    return EXIT_OK


def _check(args):
    if args.format not in formats.FORMATS:
        raise Failed(EXIT_USAGE, f"{_FORMAT_VARIABLE}={args.format!r} names no format (the formats: "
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
            return fix.add_ignores(findings, stdin_names)
        fixed = {}
        if args.fix or args.diff:
            fixed = fix.fix_files(findings, stdin_names, settings_of, write=not args.diff, unsafe=args.unsafe_fixes)
        if args.diff:
            for name, (before, after, _) in fixed.items():
                sys.stdout.write(unified_diff(name, before, after))
            made = sum(len(made) for _, _, made in fixed.values())
            print(f"Would fix {plural(made, 'error')}." if made else "No fixes available.", file=sys.stderr)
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
    except settings_api.SettingsError as error:
        raise Failed(EXIT_USAGE, str(error)) from None
    made = [f for _, _, fixes in fixed.values() for f in fixes]
    if args.show_fixes and made and not args.silent:
        print(f"Fixed {plural(len(made), 'error')}:")
        for f in made:
            print(f"- {f.file}:{f.line}:{f.column}: {fix.shown(f)} [{f.code}]")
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




def add_arguments(command):
    check = command("check", HELP, run, manifest=False)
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
