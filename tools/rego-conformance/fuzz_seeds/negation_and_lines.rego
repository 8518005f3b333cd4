package fuzz

labels(t) := l if { l := t.metadata.labels }

deny contains "build-label-missing" if { not "build" in object.keys(labels(input)) }

deny contains "no-labels" if { not labels(input) }

m := {"a": true}

p if not m[lower(input.k)] with input as {"k": "A"}

q if every x in [{"v": 1}] { not count([x.v]) == 2 }

u := y if {
	y = {1}
	| {2}
}

f(x) := 1 if {x: i | some i, x in ["a", "b"]}

a := {x: a | some x in [0, 1]; a = x * 2}

r := input.x if { not input.x }
else := 5
