package sbom["component-rules"]

import rego.v1

import data.sbom["component-rules"] as rules

# Helpers without arguments, as libraries write their settings.
allowed_licenses() := {"MIT", "Apache-2.0", "BSD-3-Clause"}

max_components() := n if {
	n := to_number(input.args.max_components)
} else := 100

# Findings are keyed by what they are about; each rule reports its own field.
findings contains {"msg": msg, "field": "licenses"} if {
	some c in input.components
	not licensed(c, c.licenses)
	msg := sprintf("%s %s: licence not allowed", [c.name, c.version])
}

findings contains {"msg": msg, "field": "licenses"} if {
	some c in input.components
	not c.licenses
	msg := sprintf("%s %s: no licence declared", [c.name, c.version])
}

findings contains {"msg": msg, "field": "supplier"} if {
	some c in input.components
	not c.supplier
	msg := sprintf("%s %s: no supplier", [c.name, c.version])
}

findings contains {"msg": msg, "field": "count"} if {
	count(input.components) > rules.max_components
	msg := sprintf("%d components, more than %d", [count(input.components), rules.max_components])
}

licensed(_, licenses) if {
	some l in licenses
	l.license.id in rules.allowed_licenses
}

licensed(_, licenses) if {
	some l in licenses
	rules.approved_expression(l.expression)
}

approved_expression(e) if {
	some id in split(e, " OR ")
	id in allowed_licenses
}

# Supplier gaps are advice; licences and size are violations.
violations contains msg if {
	some field in {"licenses", "count"}
	findings[{"msg": msg, "field": field}]
}

# Plain-http links anywhere in the document.
violations contains sprintf("insecure link %s", [value]) if {
	links := [value | walk(input.components, [path, value]); is_string(value); startswith(value, "http://")]
	some value in links
}
