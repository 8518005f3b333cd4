package quillbeam.main

import rego.v1

metadata_schema := {
	"$schema": "https://json-schema.org/draft/2020-12/schema",
	"type": "object",
	"required": ["timestamp", "component"],
	"properties": {
		"timestamp": {"type": "string"},
		"component": {
			"type": "object",
			"required": ["name", "version"],
			"properties": {"version": {"type": "string", "minLength": 1}},
		},
	},
	"additionalProperties": false,
}

violations contains sprintf("metadata: %s", [e.error]) if {
	[ok, errors] := json.match_schema(input.metadata, metadata_schema)
	not ok
	some e in errors
}

# The schema itself is checked, as libraries check the ones they are given.
violations contains sprintf("schema: %s", [err]) if {
	[ok, err] := json.verify_schema(metadata_schema)
	not ok
}
