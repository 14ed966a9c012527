"""The JSON Schema (draft 2020-12) of a manifest, from the core's field
tables and the schema fragments of its rule table."""

import json

from . import _tools
from .rules import MANIFEST_KEY, READER_FIELDS, SECTION_FIELDS, SERVER_FIELDS

SECTION_KEYS = tuple(SECTION_FIELDS)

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
