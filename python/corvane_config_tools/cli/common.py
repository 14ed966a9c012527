"""What the commands of corvane-config share: the exit statuses, the
failure that ends a command, and the texts of the module's errors."""

from .. import _tools
from ..wording import plural  # noqa: F401  (the commands' too)

PROG = "corvane-config"

EXIT_OK = 0
EXIT_PROBLEMS = 1
EXIT_USAGE = 2

# Texts of the module's errors that say the file itself could not be used.
_FILE_ERROR_PREFIXES = (_tools.error_prefixes["file_not_found"], _tools.error_prefixes["write_file"])


class Failed(Exception):
    """Ends a command: `message` goes to standard error, `status` is the exit status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def is_file_error(error):
    return str(error).startswith(_FILE_ERROR_PREFIXES)


def module_error(error, path):
    """A Failed for an exception raised by the module, keeping its text; the
    path goes in front unless the text names it already."""
    if is_file_error(error):
        return Failed(EXIT_USAGE, str(error))
    return Failed(EXIT_PROBLEMS, f"{path}: {error}")


def reader_label(reader_id):
    return f"reader {reader_id!r}"


def did_you_mean(word, names):
    from ..rules import close_match  # only where a word is unknown

    match = close_match(word, tuple(names))
    return f" (did you mean {match!r}?)" if match else ""


def unified_diff(path, before, after):
    import difflib  # only --dry-run's and --diff's diffs need it

    lines = difflib.unified_diff(before.splitlines(keepends=True), after.splitlines(keepends=True),
                                 fromfile=path, tofile=path)
    # As diff marks a last line without its line break.
    return "".join(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n" for line in lines)
