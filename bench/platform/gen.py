#!/usr/bin/env python3
"""Writes FILES YAML files of DOCS documents each (policies and requirements
that reference them) into DIR, for the apply dry-run benchmark."""
import os
import sys

out, files, docs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out, exist_ok=True)
for f in range(files):
    parts = []
    for d in range(docs):
        n = f * docs + d
        if d % 2 == 0:
            parts.append(f"apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: p-{n}\n"
                         f"  description: policy {n}\nspec:\n  embedded: |\n    package main\n"
                         f"    violations contains \"v{n}\" if false\n")
        else:
            parts.append(f"apiVersion: quillbeam.dev/v1\nkind: Requirement\nmetadata:\n"
                         f"  name: r-{n}\nspec:\n  policies:\n  - ref: p-{n - 1}\n"
                         f"  manual_proofs:\n  - name: proof-{n}\n")
    with open(os.path.join(out, f"f{f:04d}.yaml"), "w") as fh:
        fh.write("---\n".join(parts))
