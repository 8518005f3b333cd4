#!/usr/bin/env python3
"""Writes the benchmark inputs: a JUnit file of about 100 MB (200,000 test
cases) and 200,000 TruffleHog findings as JSON lines.

    gen.py junit OUT [CASES]     gen.py trufflehog OUT [FINDINGS]
"""
import json
import sys


def junit(out, cases):
    per_suite = 1000
    with open(out, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n')
        for s in range(cases // per_suite):
            f.write(f'  <testsuite name="pkg.Suite{s}" tests="{per_suite}" failures="{per_suite // 10}" '
                    f'errors="0" skipped="0" time="12.5">\n')
            for c in range(per_suite):
                f.write(f'    <testcase name="test_case_{c}_checks_the_behaviour_of_feature_{s}" '
                        f'classname="pkg.Suite{s}" time="0.0{c % 10}">\n')
                if c % 10 == 0:
                    f.write('      <failure message="expected 1 but was 2" type="AssertionError">'
                            'Traceback (most recent call last):\n  File &quot;t.py&quot;, line 3\n'
                            'AssertionError: expected 1 but was 2 &amp; more</failure>\n')
                f.write('      <system-out>' + ("log line with some text " * 12) + '</system-out>\n')
                f.write('    </testcase>\n')
            f.write('  </testsuite>\n')
        f.write('</testsuites>\n')


def trufflehog(out, findings):
    with open(out, "w", encoding="utf-8") as f:
        for i in range(findings):
            f.write(json.dumps({
                "SourceMetadata": {"Data": {"Git": {"commit": f"{i:040x}", "file": f"src/f{i}.py",
                                                    "email": "dev@example.test", "line": i % 500}}},
                "SourceID": 1, "SourceType": 16, "SourceName": "trufflehog - git",
                "DetectorType": 2, "DetectorName": "AWS", "DecoderName": "PLAIN",
                "Verified": i % 7 == 0, "Raw": f"AKIA{i:016d}", "Redacted": "AKIA****",
                "ExtraData": {"account": "123456789012"},
            }) + "\n")


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    {"junit": junit, "trufflehog": trufflehog}[kind](out, n)
