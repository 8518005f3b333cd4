package example.authz

import rego.v1

default allow := false

allow if {
	some role in input.user.roles
	role == "admin"
}

violations contains msg if {
	c := input.components[_]
	not c.license
	msg := sprintf("component %s has no license", [c.name])
}

f(x) := y if y := x * 2
else := 0

r := {k: v | some k, v in {"a": 1, "b": [1, 2.5e3]}; v != null}
s := {x | x := ["a", `raw`, "esc\n"][_]}
every_ok if every x in [1, 2] { x > 0 }
