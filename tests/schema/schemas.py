"""The protocol's schemas, as published and as the encoder's own lines must
meet them.

The published schemas let objects carry members they do not name, as the
protocol tells parents to ignore keys they do not know. The encoder itself
writes exactly the members the schemas name, so its lines are checked
against a closed copy: every object schema that lists its properties then
refuses any other.
"""

import copy
import json
import os

import jsonschema

SCHEMAS = os.environ["ZORVANE_SCHEMA_DIR"]


def _closed(node):
    if isinstance(node, dict):
        # Only object schemas: an "if" that merely tests a property has no
        # "type" and must keep matching objects with other members.
        if node.get("type") == "object" and "properties" in node:
            node.setdefault("additionalProperties", False)
        for value in node.values():
            _closed(value)
    elif isinstance(node, list):
        for value in node:
            _closed(value)
    return node


def validator(name, closed=False):
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    if closed:
        schema = _closed(copy.deepcopy(schema))
        jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)
