#!/usr/bin/env python3
"""Every protocol line the end-to-end tests saw, checked against the schemas.

The test harness copies each line the encoder wrote, and each hello and ack
its stream clients sent, into ZORVANE_PROTOCOL_LOG. Each must be a JSON
object the schema accepts; the encoder's lines must also be compact with
their keys in byte order, shorter than 4096 bytes, and carry no member the
schema does not name (the published schema lets parents meet members they
do not know; the encoder writes none). One refused line fails the test.
"""

import collections
import glob
import json
import os
import sys
import unittest

from schemas import validator

LOG = os.environ["ZORVANE_PROTOCOL_LOG"]


# The two start-up failures are fixed texts, written before the event writer
# exists, with "type" first.
FIXED_LINES = {
    '{"type":"error","message":"invalid helper configuration"}',
    '{"type":"error","message":"video listener initialization failed"}',
}


def strict_object(text):
    """The parsed line, keeping its keys in their written order; ValueError
    for anything but one standard JSON object (NaN and Infinity included)."""
    def no_constant(name):
        raise ValueError(f"{name} is not JSON")
    value = json.loads(text, object_pairs_hook=lambda pairs: pairs, parse_constant=no_constant)
    if not isinstance(value, list):
        raise ValueError("not an object")
    return value


def as_dict(pairs):
    if isinstance(pairs, list) and all(isinstance(p, tuple) and len(p) == 2 for p in pairs):
        return {key: as_dict(value) for key, value in pairs}
    return pairs


def whitespace_outside_strings(text):
    """True when a space, tab or line break stands between tokens. (Numbers
    are left as written: any spelling that reads back as the same double is
    fine, so the text is not compared with a re-serialisation.)"""
    in_string = escaped = False
    for char in text:
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char in " \t\r\n":
            return True
    return False


def lines(kind):
    for path in sorted(glob.glob(os.path.join(LOG, f"{kind}-*.jsonl"))):
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            for number, line in enumerate(file, 1):
                yield f"{os.path.basename(path)}:{number}", line.rstrip("\n")


def shape(event):
    kind = event.get("type")
    if kind == "stats":
        return f"stats/{len(event)} keys"
    if kind == "recording":
        return f"recording/{event.get('state')}/{len(event)} keys"
    return str(kind)


class ProtocolLines(unittest.TestCase):
    def check(self, kind, schema, encoder_rules):
        refused = []
        seen = collections.Counter()
        for where, text in lines(kind):
            try:
                pairs = strict_object(text)
            except ValueError as error:
                refused.append(f"{where}: not a JSON object ({error}): {text[:200]}")
                continue
            value = as_dict(pairs)
            problems = [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
                        for e in schema.iter_errors(value)]
            if encoder_rules:
                keys = [key for key, _ in pairs]
                if keys != sorted(keys, key=lambda key: key.encode()) and text not in FIXED_LINES:
                    problems.append(f"keys not in byte order: {keys}")
                if len(text.encode("utf-8", "surrogateescape")) >= 4096:
                    problems.append("4096 bytes or longer")
                if whitespace_outside_strings(text):
                    problems.append("not compact")
            if problems:
                refused.append(f"{where}: {'; '.join(problems)}: {text[:300]}")
            else:
                seen[shape(value)] += 1
        print(f"{kind}: {sum(seen.values())} lines accepted", file=sys.stderr)
        for name, count in sorted(seen.items()):
            print(f"  {name}: {count}", file=sys.stderr)
        self.assertEqual(refused[:20], [], f"{len(refused)} {kind} lines refused")
        return seen

    def test_encoder_events(self):
        seen = self.check("events", validator("event.schema.json", closed=True), encoder_rules=True)
        # The end-to-end tests drive every kind of event; a kind missing
        # means the lines were not collected, not that all is well.
        for expected in ("ready", "stats/8 keys", "stats/27 keys", "error", "recording/starting/14 keys",
                         "recording/recording/14 keys", "recording/finishing/14 keys", "recording/saved/14 keys",
                         "recording/failed/14 keys", "recording/failed/10 keys"):
            self.assertIn(expected, seen)

    def test_client_lines(self):
        seen = self.check("client", validator("client-line.schema.json"), encoder_rules=False)
        self.assertIn("hello", seen)
        self.assertIn("ack", seen)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
