"""The changes check makes to manifests: the fixes of --fix and --diff, and
the suppression comments of --add-ignore, each made by the core's edits."""

import sys

from .. import _tools
from .. import check as check_api
from ..rules import MANIFEST_KEY
from .common import EXIT_OK, EXIT_PROBLEMS, PROG, module_error, plural

# The fixes --fix makes: a misspelled key renamed to its one close match,
# the later of two copies of a key that agree taken out, a merge key written
# out as the entries it merges. --unsafe-fixes also takes out unknown keys,
# whose values are lost, and adds a reader's missing required fields with
# values to review, marked so by a comment.
SAFE_FIXES = ("rename-key", "remove-duplicate", "expand-merge-key")
_UNSAFE_FIXES = ("remove-key", "add-missing-fields")
_REVIEW = "review: written by corvane-config check --unsafe-fixes"
# A fix the core refuses beside another one (two fixes in the mapping of a
# merge key) is made in a later round, on the text the round before left.
_FIX_ROUNDS = 10


def _fixable(finding, unsafe=False):
    fix = finding.rule.fix
    if not finding.field_path or fix not in (SAFE_FIXES + _UNSAFE_FIXES if unsafe else SAFE_FIXES):
        return False
    if fix == "add-missing-fields":
        # The fields of readers; a server setting has no value to guess.
        return finding.reader is not None and finding.field_path[:2] == (MANIFEST_KEY, "readers_config")
    return fix != "rename-key" or finding.suggestion is not None


def _key_fix(finding):
    """The fix of a finding as the core takes it."""
    if finding.rule.fix == "rename-key":
        return finding.rule.fix, finding.field_path, finding.suggestion
    if finding.rule.fix == "add-missing-fields":
        return (finding.rule.fix, finding.field_path, check_api.fill_in_value(finding.field_path[-1], finding.reader),
                _REVIEW)
    return finding.rule.fix, finding.field_path, None


def fix_files(findings, stdin_names, settings_of, write, unsafe):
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
                raise module_error(error, name) from None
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


def shown(finding):
    """What a fix made, for --show-fixes."""
    key = finding.field_path[-1]
    if finding.rule.fix == "rename-key":
        return f"{key} -> {finding.suggestion}"
    if finding.rule.fix == "expand-merge-key":
        return f"{key} written out"
    if finding.rule.fix == "add-missing-fields":
        return f"{key} added, to review"
    return f"{key} removed"


def add_ignores(findings, stdin_names):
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
            raise module_error(error, name) from None
        for (line, _, _), why in zip(lines, refused):
            if why is None:
                added += 1
            else:
                failed += 1
                print(f"{PROG}: {name}:{line}: no ignore comment added: {why}", file=sys.stderr)
    print(f"Added {plural(added, 'ignore comment')}.", file=sys.stderr)
    return EXIT_PROBLEMS if failed else EXIT_OK
