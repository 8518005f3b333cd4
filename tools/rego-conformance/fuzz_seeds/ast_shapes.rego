# METADATA
# title: Shapes
package shapes.all

import rego.v1
import data.lib as l

default allow := false

allow if {
	some k, v in input.m
	not v == 1
	every y in [1, {"a": null}] { y }
	l.f(k) with input as {"a": [1, null]}
}

deny contains msg if msg := sprintf("%v", [set()])

a.b[c] := 1 if c := "k"

f(x) := x * 2

g := {k: v | some k, v in {"a": 1}}

x := 1 if false
else := 2
