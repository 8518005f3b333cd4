#!/usr/bin/env python3
"""Writes the CycloneDX 1.6 schema without any "uniqueItems" keyword, under
its own "$id", for the benchmark case that measures validation without the
uniqueness checks.

    strip_unique_items.py IN OUT
"""
import json
import sys


def strip(v):
    if isinstance(v, dict):
        return {k: strip(x) for k, x in v.items() if k != "uniqueItems"}
    if isinstance(v, list):
        return [strip(x) for x in v]
    return v


s = strip(json.load(open(sys.argv[1])))
s["$id"] = "http://cyclonedx.org/schema/bom-1.6-nouniq.schema.json"
json.dump(s, open(sys.argv[2], "w"))
