#!/usr/bin/env python3
"""The verdicts of python3-jsonschema on the same schemas, for comparison:
python_verdicts.py SCHEMA_DIR... < cases, one "<root file>\t<doc>" a line;
prints "valid" or "invalid" per line. Every .json in the folders is
registered under its own $id; draft-04 and draft-07 assert formats."""
import json
import sys
from pathlib import Path

import jsonschema
from referencing import Registry, Resource
from referencing.jsonschema import DRAFT202012

schemas = {}
registry = Registry()
for folder in sys.argv[1:]:
    for path in Path(folder).glob("*.json"):
        contents = json.loads(path.read_text(encoding="utf-8"))
        schemas[path.name] = contents
        uri = contents.get("$id") or contents.get("id")
        if uri:
            registry = registry.with_resource(
                uri.rstrip("#"), Resource.from_contents(contents, default_specification=DRAFT202012))
# The schemas refer to these without the query their own ids carry.
for name in ("cvss-v2.0", "cvss-v3.0", "cvss-v3.1", "cvss-v4.0"):
    if f"{name}.json" in schemas:
        registry = registry.with_resource(
            f"https://www.first.org/cvss/{name}.json",
            Resource.from_contents(schemas[f"{name}.json"]))
# Our registration names of the AsyncAPI texts, which ship without an id.
for v in ("2.6.0", "3.0.0"):
    if f"asyncapi-{v}.json" in schemas:
        schemas[f"asyncapi-{v}.json"]["$id"] = f"https://quillbeam.dev/schemas/asyncapi/{v}.json"

for line in sys.stdin:
    roots, doc = line.rstrip("\n").split("\t", 1)
    instance = json.loads(doc)
    valid = False
    for root in roots.split(","):
        schema = schemas[root]
        cls = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)
        checker = cls.FORMAT_CHECKER if cls in (jsonschema.Draft4Validator,
                                                jsonschema.Draft7Validator) else None
        if cls(schema, registry=registry, format_checker=checker).is_valid(instance):
            valid = True
            break
    print("valid" if valid else "invalid", flush=True)
