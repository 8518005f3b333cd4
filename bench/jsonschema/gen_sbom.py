#!/usr/bin/env python3
"""Writes a seeded CycloneDX 1.6 SBOM of about SIZE megabytes:
gen_sbom.py SIZE_MB OUT.json

Components carry hashes, licences and external references; the document
has a dependency graph and vulnerabilities with CWEs. Same size, same
document."""
import hashlib
import json
import random
import sys

size_mb, out = float(sys.argv[1]), sys.argv[2]
rng = random.Random(1606)
LICENSES = ["MIT", "Apache-2.0", "BSD-3-Clause", "ISC", "GPL-2.0-only", "LGPL-2.1-or-later", "MPL-2.0"]
ECOSYSTEMS = ["npm", "pypi", "maven", "golang", "cargo"]


def hexdigest(seed, n):
    return hashlib.sha256(f"{seed}-{n}".encode()).hexdigest()


def component(i):
    eco = rng.choice(ECOSYSTEMS)
    name = f"pkg{i}-{rng.randrange(1 << 30):x}"
    version = f"{rng.randrange(10)}.{rng.randrange(30)}.{rng.randrange(100)}"
    purl = f"pkg:{eco}/{name}@{version}"
    return {
        "type": "library",
        "bom-ref": purl,
        "name": name,
        "version": version,
        "description": f"Component {i} of the generated document, used to time validation.",
        "purl": purl,
        "hashes": [{"alg": "SHA-256", "content": hexdigest(i, 1)},
                   {"alg": "SHA-1", "content": hexdigest(i, 2)[:40]}],
        "licenses": [{"license": {"id": rng.choice(LICENSES)}}],
        "externalReferences": [
            {"type": "vcs", "url": f"https://git.example.test/{eco}/{name}.git"},
            {"type": "website", "url": f"https://{name}.example.test/"},
        ],
    }


doc = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.6",
    "serialNumber": "urn:uuid:3e671687-395b-41f5-a30f-a58921a69b79",
    "version": 1,
    "metadata": {
        "timestamp": "2024-06-01T12:00:00Z",
        "component": {"type": "application", "bom-ref": "root-app", "name": "root-app", "version": "1.0.0"},
    },
    "components": [],
    "dependencies": [],
    "vulnerabilities": [],
}
target = int(size_mb * 1024 * 1024)
approx = 0
i = 0
while approx < target * 0.86:
    c = component(i)
    doc["components"].append(c)
    approx += len(json.dumps(c)) + 2
    i += 1
refs = [c["bom-ref"] for c in doc["components"]]
doc["dependencies"].append({"ref": "root-app", "dependsOn": refs[:50]})
for k, ref in enumerate(refs):
    if k % 3 == 0:
        deps = sorted({refs[rng.randrange(len(refs))] for _ in range(3)} - {ref})
        doc["dependencies"].append({"ref": ref, "dependsOn": deps})
for k in range(len(refs) // 40):
    doc["vulnerabilities"].append({
        "bom-ref": f"vuln-{k}",
        "id": f"CVE-2024-{10000 + k}",
        "source": {"name": "NVD", "url": f"https://nvd.example.test/CVE-2024-{10000 + k}"},
        "ratings": [{"score": round(rng.uniform(1, 10), 1), "severity": "high", "method": "CVSSv31"}],
        "cwes": [rng.choice([79, 89, 502, 787])],
        "description": "A generated vulnerability.",
        "affects": [{"ref": refs[rng.randrange(len(refs))]}],
    })
with open(out, "w") as f:
    json.dump(doc, f)
