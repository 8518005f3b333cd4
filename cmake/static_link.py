#!/usr/bin/env python3
"""Runs a link command with some shared libraries replaced by static archives.

static_link.py <plan> -- <link command...>

The plan has one line a library: "static <name> <archive>" drops every
shared form of <name> from the command (-l<name>, .../lib<name>.so[.N...])
and appends <archive>; "shared <flag>" appends a flag the archives need.
The archives come in the plan's order, which is pkg-config's dependency
order, after everything else.
"""
import os
import re
import shlex
import sys


def expand(args):
    # Ninja hands long commands over in a response file.
    out = []
    for a in args:
        if a.startswith("@") and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                out.extend(shlex.split(f.read()))
        else:
            out.append(a)
    return out


def main():
    sep = sys.argv.index("--")
    plan_path, command = sys.argv[1], expand(sys.argv[sep + 1:])
    static, tail = set(), []
    with open(plan_path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "static":
                static.add(parts[1])
                tail.append(parts[2])
            elif parts[0] == "shared":
                tail.append(parts[1])
    so = re.compile(r"^lib(.+)\.so(\.[0-9.]+)?$")

    def dropped(arg):
        if arg.startswith("-l"):
            return arg[2:] in static
        m = so.match(os.path.basename(arg))
        return bool(m) and m.group(1) in static

    kept = [a for a in command if not dropped(a)]
    os.execvp(kept[0], kept + tail)


if __name__ == "__main__":
    main()
