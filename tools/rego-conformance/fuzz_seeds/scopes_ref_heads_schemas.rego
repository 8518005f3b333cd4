package seeds

import data.other
import input.components

required := [{"name": "a", "licence": "GPL-3.0"}, {"name": "b", "licence": "MIT", "v": 1}]

gpl(components) := {c.name | some c in components; c.licence == "GPL-3.0"}

n(other) := count(other)

task_ref(t) := _param(t, "name")

_param(task_ref, name) := v if v := task_ref[name]

grouped[name] contains version if {
	some p in required
	name := p.name
	version := p.licence
}

g.by[p.name].v contains p.licence if some p in required

labels(i) := i.missing

unlabelled if not "build" in object.keys(labels(input))

r := [gpl(required), n([1, 2, 3]), task_ref({"name": 7}), grouped, g]

schema := {
	"$schema": "http://json-schema.org/draft-07/schema#",
	"type": "array",
	"minItems": 1,
	"items": {
		"required": ["name"],
		"properties": {"v": {"type": "integer", "maximum": 0}, "licence": {"enum": ["MIT"]}},
		"additionalProperties": false,
		"allOf": [{"if": {"required": ["v"]}, "then": {"minProperties": 4}}],
		"anyOf": [{"required": ["v"]}, {"properties": {"name": {"pattern": "^a"}}}],
	},
}

checks := [
	json.match_schema(required, schema),
	json.match_schema("[]", schema),
	json.verify_schema(schema),
	json.verify_schema({"$ref": "#/definitions/x"}),
	json.match_schema([1], {"$ref": "#"}),
]
