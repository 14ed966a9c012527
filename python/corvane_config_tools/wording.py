"""How the tools word counts, shared by the formats and the commands."""


def plural(count: int, word: str, words: str | None = None) -> str:
    """`count` and the word, in the plural where the count is not 1."""
    return f"{count} {word if count == 1 else words or word + 's'}"
