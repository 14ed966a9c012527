"""Generated manifests for the in-place edits' differential test: every reader
is built together with the record it decodes to and the lines it stands on,
so that an edit can be judged by what it must leave alone."""

import random
from dataclasses import dataclass, field

from manifests import FIELD_TYPES, FIELDS, OPTIONAL_FIELDS, yaml_quote

# Texts that stand plain, and texts that must be quoted to read as text.
PLAIN_TEXTS = ["my-model", "cuda", "primary", "INFO", "10.0.0.7", "a b", "x#y", "ünïcode", "path/to/m", "cpu"]
QUOTED_TEXTS = ["true", "123", "0x1F", "", " lead", "trail ", "a: b", "#c", "- d", "it's", 'say "hi"', "null",
                "1.5", "007", "{x}", "[y]", "z,w", "tab\there", "line\nbreak", "ls\u2028ps", "~", "*star", "&amp",
                "!bang", "%pct", "@at", "`tick", "|bar", ">gt", "?q", ":colon", "end:", "...", "---", ".inf"]
DEVICES = ["cpu", "cuda", "api"]
IDS = ["alpha", "beta", "chat", "embedder", "r5", "gw"]
NEW_IDS = ["new", "1", "true", "a b", "x: y", "", "ünï", "-dash", "#hash", "null"]


def integer_forms(rng, value):
    """`value` written in one of the forms a manifest reads."""
    return rng.choice([str(value), hex(value), "0o%o" % value, bin(value), f"+{value}"])


def single_quoted(text):
    return "'" + text.replace("'", "''") + "'"


@dataclass
class Reader:
    id: str
    record: dict
    kind: str = "block"  # block, flow, flow_multi, alias, merge
    first: int = 0  # its lines in the manifest, leading comments included
    last: int = 0
    keys: set = field(default_factory=set)  # the field keys written in its own mapping
    anchored_used: bool = False  # its mapping is named by an alias elsewhere
    used_value_anchors: set = field(default_factory=set)  # fields whose value an alias elsewhere names


@dataclass
class Manifest:
    text: str
    readers: dict  # id -> Reader, in file order
    eol: str
    final_newline: bool
    readers_flow: bool
    readers_end: int  # the line after the last reader


class Builder:
    def __init__(self, rng):
        self.rng = rng
        self.lines = []

    def add(self, line):
        self.lines.append(line)


def text_rendering(rng, text, block_ok, indent):
    """A YAML scalar for `text` and the text it reads as, as a list of lines
    (the first goes after the key)."""
    choices = [("single", None), ("double", None)]
    if text in PLAIN_TEXTS:
        choices.append(("plain", None))
    if block_ok and text and "\n" not in text and text == text.strip() and "\t" not in text and "\u2028" not in text:
        choices += [("literal", None), ("folded", None)]
    style = rng.choice(choices)[0]
    if "\n" in text or "\t" in text or "\u2028" in text:
        style = "double"
    if style == "plain":
        return [text], text
    if style == "single":
        return [single_quoted(text)], text
    if style == "double":
        return [yaml_quote(text)], text
    if style == "literal":
        return ["|", indent + text], text + "\n"
    return [">-", indent + text], text


def value_text(rng, name):
    if name == "device":
        return rng.choice(DEVICES)
    return rng.choice(PLAIN_TEXTS + QUOTED_TEXTS)


def value_integer(rng, name):
    top = 2**64 - 1 if FIELD_TYPES[name] == "u64" else 2**32 - 1
    return rng.choice([0, 1, 2, 8, 32, 255, top])


def random_record(rng):
    record = {name: None for name in FIELDS}
    for name in FIELDS[:3]:
        record[name] = value_text(rng, name)
    if not record["model_name"]:
        record["model_name"] = "m"
    for name in rng.sample(OPTIONAL_FIELDS, rng.randint(0, 5)):
        record[name] = value_text(rng, name) if FIELD_TYPES[name] == "text" else value_integer(rng, name)
    return record


def generate(seed):
    """A manifest with its readers, from `seed`."""
    rng = random.Random(seed)
    eol = rng.choice(["\n", "\n", "\r\n"])
    step = rng.choice([2, 2, 4])
    i1, i2, i3 = " " * step, " " * (2 * step), " " * (3 * step)
    out = []
    if rng.random() < 0.3:
        out.append("# yaml-language-server: $schema=corvane-manifest.schema.json")
    other_section = rng.random() < 0.2
    if other_section and rng.random() < 0.5:
        # Another section first, which names the corvane server section below:
        # anchors must come first, so this one holds its own server section.
        other_section = False
        out += ["staging:", f"{i1}server_config: &srv", *(f"{i2}{line.strip()}" for line in SERVER_LINES),
                f"{i1}readers_config: {{}}", ""]
        server_anchor = ""
        server_alias = True
    else:
        server_anchor = " &srv" if other_section else ""
        server_alias = False
    out.append("corvane:")
    if rng.random() < 0.3:
        out.append(f"{i1}# the server")
    if server_alias:
        out.append(f"{i1}server_config: *srv")
    else:
        out.append(f"{i1}server_config:{server_anchor}")
        server = [f"{i2}{line.strip()}" for line in SERVER_LINES]
        rng.shuffle(server)
        if rng.random() < 0.3:
            server.insert(rng.randint(0, len(server)), f"{i2}unknown_setting: {{a: [1, 2]}}  # kept")
        out += server
    if rng.random() < 0.3:
        out.append("")
    readers_flow = rng.random() < 0.15
    literal_lines = set()  # the lines of literal scalars, which end in a line break
    readers = {}
    ids = rng.sample(IDS, rng.randint(1, 5))
    if readers_flow:
        entries = []
        for reader_id in ids:
            record = random_record(rng)
            readers[reader_id] = Reader(reader_id, record, "flow", keys=set(k for k, v in record.items()
                                                                          if v is not None))
            entries.append(f"{reader_id}: {flow_reader(rng, record)}")
        out.append(f"{i1}readers_config: {{{', '.join(entries)}}}")
        line = len(out) - 1
        for reader in readers.values():
            reader.first, reader.last = line, line + 1
        readers_end = line + 1
    else:
        out.append(f"{i1}readers_config:" + ("  # the readers" if rng.random() < 0.2 else ""))
        anchored = None  # a reader whose mapping has an anchor
        value_anchor = None  # (reader, field, anchor) of a value with an anchor
        for n, reader_id in enumerate(ids):
            first = len(out)
            if rng.random() < 0.3:
                out.append(f"{i2}# reader {reader_id}")
            kind = rng.choice(["block"] * 5 + ["flow", "flow_multi"] + (["alias", "merge"] if anchored else []))
            record = random_record(rng)
            reader = Reader(reader_id, record, kind)
            if kind == "alias":
                reader.record = dict(anchored.record)
                anchored.anchored_used = True
                out.append(f"{i2}{reader_id}: *base")
            elif kind == "flow":
                reader.keys = {k for k, v in record.items() if v is not None}
                out.append(f"{i2}{reader_id}: {flow_reader(rng, record)}" + ("  # flow" if rng.random() < 0.3 else ""))
            elif kind == "flow_multi":
                reader.keys = {k for k, v in record.items() if v is not None}
                text = flow_reader(rng, record)
                cut = text.index(", ") if ", " in text else None
                if cut is None:
                    out.append(f"{i2}{reader_id}: {text}")
                    reader.kind = "flow"
                else:
                    out.append(f"{i2}{reader_id}: {text[:cut + 1]}")
                    out.append(f"{i3}{text[cut + 2:]}")
            else:
                anchor = ""
                if anchored is None and kind == "block" and rng.random() < 0.4:
                    anchor = " &base"
                    anchored = reader
                out.append(f"{i2}{reader_id}:{anchor}")
                if kind == "merge":
                    anchored.anchored_used = True
                    out.append(f"{i3}<<: *base")
                names = [k for k, v in record.items() if v is not None]
                rng.shuffle(names)
                reader.keys = set(names)
                for name in names:
                    if rng.random() < 0.1:
                        out.append(f"{i3}# about {name}")
                    if rng.random() < 0.1:
                        out.append(f"{i3}unknown_{name}: {{nested: [1, {{x: y}}]}}")
                    if (name == "model_name" and value_anchor and value_anchor[0] is not reader
                            and rng.random() < 0.5):
                        owner = value_anchor[0]
                        owner.used_value_anchors.add("model_name")
                        record["model_name"] = owner.record["model_name"]
                        out.append(f"{i3}{name}: *m1")
                        continue
                    value = record[name]
                    if FIELD_TYPES[name] == "text":
                        lines, record[name] = text_rendering(rng, value, True, i3 + "  ")
                    else:
                        lines = [integer_forms(rng, value)]
                    prefix = ""
                    if name == "model_name" and value_anchor is None and rng.random() < 0.5:
                        prefix = "&m1 "
                        value_anchor = (reader, name)
                    comment = "  # note" if rng.random() < 0.1 and lines[0][0] not in "|>" else ""
                    out.append(f"{i3}{name}: {prefix}{lines[0]}{comment}")
                    out += lines[1:]
                    if lines[0] == "|":
                        literal_lines.add(len(out) - 1)
                if kind == "merge":
                    # A merge key is an unknown key to the manifest: nothing is merged.
                    pass
            reader.first, reader.last = first, len(out)
            readers[reader_id] = reader
            if n + 1 < len(ids) and rng.random() < 0.3:
                out.append("")
        readers_end = len(out)
    if other_section:
        out += ["staging:", f"{i1}server_config: *srv", f"{i1}readers_config:"]
    if rng.random() < 0.3:
        out.append("# the end")
    # A literal scalar on the last line would lose its line break without one.
    final_newline = rng.random() < 0.8 or len(out) - 1 in literal_lines
    text = eol.join(out) + (eol if final_newline else "")
    if rng.random() < 0.15:
        text = "\ufeff" + text
    return Manifest(text, readers, eol, final_newline, readers_flow, readers_end)


def flow_reader(rng, record):
    entries = []
    names = [k for k, v in record.items() if v is not None]
    rng.shuffle(names)
    for name in names:
        value = record[name]
        if FIELD_TYPES[name] == "text":
            lines, record[name] = text_rendering(rng, value, False, "")
            if lines[0] in PLAIN_TEXTS and any(c in lines[0] for c in ",[]{}#"):
                lines = [single_quoted(value)]
            entries.append(f"{name}: {lines[0]}")
        else:
            entries.append(f"{name}: {integer_forms(rng, value)}")
    return "{" + ", ".join(entries) + "}"


SERVER_LINES = [
    "echo: false", "port: 3000", "enable_metrics: true", "heartbeat_check_interval: 5", "management_port: 3001",
    "vertex_port: 3002", "openai_port: 3003", "snowflake_port: 3004", "internal_port: 3005",
    "repository_path: /models", "body_size_limit_bytes: 2097152", "allow_remote_images: false",
]


def random_edit(rng, manifest):
    """(kind, reader_id, changes as given, the changes as values, replace)."""
    kind = rng.choice(["set"] * 5 + ["add", "remove"])
    replace = False
    if kind == "remove":
        return kind, rng.choice(list(manifest.readers)), {}, {}, False
    if kind == "add":
        reader_id = rng.choice(NEW_IDS)
        if reader_id in manifest.readers:
            reader_id += "-new"
        names = list(FIELDS[:3]) + rng.sample(OPTIONAL_FIELDS, rng.randint(0, 4))
    else:
        reader_id = rng.choice(list(manifest.readers) + ["fresh"])
        if reader_id == "fresh":
            names = list(FIELDS[:3]) + rng.sample(OPTIONAL_FIELDS, rng.randint(0, 3))
        else:
            names = rng.sample(FIELDS, rng.randint(1, 4))
            replace = rng.random() < 0.1
            if replace:
                names = list(dict.fromkeys(list(FIELDS[:3]) + names))
    given, values = {}, {}
    for name in names:
        if name in OPTIONAL_FIELDS and rng.random() < 0.25:
            given[name] = values[name] = None
        elif FIELD_TYPES[name] == "text":
            given[name] = values[name] = value_text(rng, name)
        else:
            number = value_integer(rng, name)
            given[name], values[name] = integer_forms(rng, number), number
    if given.get("model_name") == "":
        given["model_name"] = values["model_name"] = "m"
    return kind, reader_id, given, values, replace
