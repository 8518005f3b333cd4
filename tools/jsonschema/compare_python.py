#!/usr/bin/env python3
"""Compares the verdicts of jsonschema-validate with python3-jsonschema's on
generated documents: compare_python.py JSONSCHEMA_VALIDATE

Documents are made from a seeded generator that mostly follows each schema
and sometimes breaks it, so both verdicts occur. Exits 77 when the Python
package is missing."""
import json
import os
import random
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

SCHEMAS = {
    "draft7": {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "type": "object",
        "required": ["bomFormat", "specVersion"],
        "properties": {
            "bomFormat": {"enum": ["CycloneDX"]},
            "specVersion": {"type": "string", "pattern": "^1\\.[0-9]$"},
            "version": {"type": "integer", "minimum": 1},
            "components": {"type": "array", "items": {"$ref": "#/definitions/component"},
                           "uniqueItems": True},
        },
        "additionalProperties": False,
        "definitions": {
            "component": {
                "type": "object",
                "required": ["name"],
                "properties": {
                    "name": {"type": "string", "minLength": 1},
                    "version": {"type": "string", "maxLength": 8},
                    "scope": {"enum": ["required", "optional", "excluded"]},
                    "weight": {"type": "number", "multipleOf": 0.25, "exclusiveMaximum": 10},
                    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 3},
                },
                "dependencies": {"version": ["name"], "scope": {"required": ["version"]}},
            }
        },
    },
    "draft4": {
        "$schema": "http://json-schema.org/draft-04/schema#",
        "type": "object",
        "properties": {
            "count": {"type": "integer", "minimum": 0, "exclusiveMinimum": True},
            "ratio": {"type": "number", "maximum": 1, "exclusiveMaximum": True},
            "kind": {"oneOf": [{"type": "string"}, {"type": "integer"}]},
            "items": {"type": "array", "items": [{"type": "string"}], "additionalItems": {"type": "integer"}},
        },
        "patternProperties": {"^x-": {"type": "boolean"}},
        "minProperties": 1,
    },
    "draft2020": {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "type": "object",
        "properties": {
            "name": {"type": "string"},
            "pair": {"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": False},
            "mode": {"enum": ["a", "b", 1, None]},
        },
        "allOf": [{"properties": {"extra": {"type": "number"}}}],
        "if": {"properties": {"mode": {"const": "a"}}, "required": ["mode"]},
        "then": {"required": ["name"]},
        "else": {"not": {"required": ["extra"]}},
        "dependentRequired": {"name": ["mode"]},
        "unevaluatedProperties": False,
    },
}


def scalar(rng):
    return rng.choice([None, True, False, 0, 1, -3, 2.5, 0.75, 10, 1e2, "", "a", "1.6", "x" * 9,
                       "required", "CycloneDX", [], {}])


def component(rng):
    c = {}
    if rng.random() < 0.9:
        c["name"] = rng.choice(["lib", "tool", "", 3])
    if rng.random() < 0.6:
        c["version"] = rng.choice(["1.0", "2.0.0", "123456789", 1])
    if rng.random() < 0.3:
        c["scope"] = rng.choice(["required", "optional", "other"])
    if rng.random() < 0.3:
        c["weight"] = rng.choice([0.25, 0.5, 0.3, 10, 9.75, 1])
    if rng.random() < 0.3:
        c["tags"] = [rng.choice(["a", "b", 1]) for _ in range(rng.randint(0, 4))]
    return c


def doc_draft7(rng):
    d = {"bomFormat": "CycloneDX", "specVersion": rng.choice(["1.6", "1.5", "2.0", "1.10"])}
    if rng.random() < 0.1:
        del d["bomFormat"]
    if rng.random() < 0.5:
        d["version"] = rng.choice([1, 0, 2, 1.0, "1"])
    if rng.random() < 0.8:
        comps = [component(rng) for _ in range(rng.randint(0, 4))]
        if comps and rng.random() < 0.2:
            comps.append(dict(comps[0]))
        d["components"] = comps
    if rng.random() < 0.05:
        d["extra"] = scalar(rng)
    return d


def doc_draft4(rng):
    d = {}
    for key, choices in [("count", [0, 1, 5, -1, 1.5, "1"]), ("ratio", [0, 0.5, 1, 1.5]),
                         ("kind", ["a", 1, 1.5, None]), ("x-flag", [True, "yes"]),
                         ("items", [["a"], ["a", 1, 2], ["a", "b"], [1], []])]:
        if rng.random() < 0.5:
            d[key] = rng.choice(choices)
    return d


def doc_draft2020(rng):
    d = {}
    for key, choices in [("name", ["n", 1]), ("pair", [[1, "a"], [1], [1, "a", 2], ["a", 1]]),
                         ("mode", ["a", "b", 1, None, "c"]), ("extra", [1, 2.5, "x"]),
                         ("other", [1])]:
        if rng.random() < (0.1 if key == "other" else 0.5):
            d[key] = rng.choice(choices)
    return d


GENERATORS = {"draft7": doc_draft7, "draft4": doc_draft4, "draft2020": doc_draft2020}


def main():
    tool = sys.argv[1]
    rng = random.Random(20240611)
    disagreements = 0
    total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, schema in SCHEMAS.items():
            schema_path = os.path.join(tmp, name + ".schema.json")
            with open(schema_path, "w") as f:
                json.dump(schema, f)
            cls = jsonschema.validators.validator_for(schema)
            validator = cls(schema)
            docs = []
            for i in range(300):
                doc = GENERATORS[name](rng)
                path = os.path.join(tmp, f"{name}-{i}.json")
                with open(path, "w") as f:
                    json.dump(doc, f)
                docs.append((path, doc))
            run = subprocess.run([tool, "--format", "annotate", "--output", "basic", schema_path]
                                 + [p for p, _ in docs], capture_output=True, text=True)
            if run.returncode not in (0, 1):
                print(f"{name}: jsonschema-validate failed: {run.stderr}")
                return 1
            ours = {}
            for line in run.stdout.splitlines():
                r = json.loads(line)
                ours[r["document"]] = r["valid"]
            for path, doc in docs:
                total += 1
                theirs = validator.is_valid(doc)
                if ours.get(path) != theirs:
                    disagreements += 1
                    print(f"{name}: {json.dumps(doc)}: ours {ours.get(path)}, python {theirs}")
    print(f"{total} documents, {disagreements} disagreements")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
