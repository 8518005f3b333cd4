#!/usr/bin/python3
"""Validates DOC with python3-jsonschema, formats on:
python_validate.py SCHEMA DOC [RESOURCE...]"""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1]))
store = {}
for r in sys.argv[3:]:
    s = json.load(open(r))
    store[s["$id"]] = s
store[schema["$id"]] = schema
cls = jsonschema.validators.validator_for(schema)
resolver = jsonschema.RefResolver.from_schema(schema, store=store)
validator = cls(schema, resolver=resolver, format_checker=cls.FORMAT_CHECKER)
errors = list(validator.iter_errors(json.load(open(sys.argv[2]))))
print("valid" if not errors else f"invalid {errors[0].message[:200]}")
