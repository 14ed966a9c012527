"""corvane-config lsp: a language server for corvane manifests, on standard
input and output.

It gives an editor the check's own findings as you type (from the unsaved
text, with the settings of the nearest settings file and the inline
suppressions), hover on a key (its meaning, type, range, whether it is
required and the rules it takes part in), completion of keys and of closed
values, quick fixes (the fixes of check --fix, made by the core's edits),
the outline of the server section and the readers, and go to definition
from an alias to its anchor.

The findings and their positions come from the check. The structure of the
text (which key the cursor is on, the readers, the anchors) comes from the
core's reading of it, which stops at a syntax error and so still gives the
structure before it while the text is half written.
"""

def _missing() -> list[str]:
    """The packages of the lsp extra that cannot be imported."""
    import importlib

    missing = []
    for name in ("pygls", "lsprotocol"):
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return missing


_names = _missing()
if _names:  # the optional dependencies of the lsp extra
    raise ImportError(
        f"`corvane-config lsp` needs {' and '.join(_names)}, which {'is' if len(_names) == 1 else 'are'} not "
        "installed: pip install 'corvane-config[lsp]'",
        name=_names[0],
    )

from .server import serve

__all__ = ["serve"]
