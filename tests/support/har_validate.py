#!/usr/bin/python3
"""Validates a HAR file against the HAR 1.2 schema (the har-schema JSON files
in the given folder) with python3-jsonschema. Prints "ok <entries>" and exits
0, or prints the first error and exits 1."""
import json
import os
import sys

import jsonschema

schema_dir, har_path = sys.argv[1], sys.argv[2]
store = {}
for name in os.listdir(schema_dir):
    if name.endswith(".json"):
        with open(os.path.join(schema_dir, name)) as f:
            schema = json.load(f)
        store[schema["$id"].rstrip("#")] = schema
        store[schema["$id"]] = schema
root = store["har.json"]
resolver = jsonschema.RefResolver(base_uri="har.json", referrer=root, store=store)
validator = jsonschema.Draft6Validator(root, resolver=resolver,
                                       format_checker=jsonschema.Draft6Validator.FORMAT_CHECKER)
try:
    with open(har_path, "rb") as f:
        raw = f.read()
    document = json.loads(raw.decode("utf-8"))
except Exception as error:  # not UTF-8 or not JSON
    print("unreadable:", error)
    sys.exit(1)
errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
if errors:
    print("invalid:", "/".join(str(p) for p in errors[0].path), errors[0].message)
    sys.exit(1)
print("ok", len(document["log"]["entries"]))
