#!/usr/bin/env python3
"""Runs a link command with some shared libraries replaced by static archives.

static_link.py <plan> -- <link command...>

The plan has one line a library: "static <name> <archive>" drops every
shared form of <name> from the command (-l<name>, .../lib<name>.so[.N...])
and appends <archive>; "shared <flag>" appends a flag the archives need.
The archives come in the plan's order, which is pkg-config's dependency
order, after everything else. "order-empty-destructors" has lld place the
destructors of generated messages' default instances side by side, between
two markers; after the link, anything else found between the markers fails
it. "order-hot-functions <file>" has lld place the functions the file names
(one linker name a line) first in their output sections, in its order.
"""
import os
import re
import shlex
import subprocess
import sys

# protoc's default instances each get a destructor with an empty body; the
# start-up check that keeps them out of the exit handlers reads the first
# bytes of every one (src/empty_destructors.c), and spread through the code
# they cost a page fault each few dozen.
EMPTY_DESTRUCTOR = re.compile(r"DefaultTypeInternalD[12]Ev$")
# Placed before and after them, so that the filter knows one of them by its
# address alone.
FIRST, LAST = "qb_empty_destructors_first", "qb_empty_destructors_last"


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


def ordering_file(command, hot):
    """An ordering file beside the output naming the hot functions, then
    those destructors as the link's objects and archives (the system's
    static ones too) define them; None when nm fails."""
    if "-o" not in command:
        return None
    inputs = [a for a in command if a.endswith((".o", ".a")) and os.path.isfile(a)]
    try:
        out = subprocess.run(["nm", "--defined-only", "-j"] + inputs, capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    names = sorted({n for n in out.split() if EMPTY_DESTRUCTOR.search(n)})
    # A destructor stays between the markers whatever the hot list says.
    first = [n for n in hot if not EMPTY_DESTRUCTOR.search(n) and n not in (FIRST, LAST)]
    if first:
        defined = set(out.split())
        found = sum(1 for n in first if n in defined)
        if found * 2 < len(first):
            print("static_link.py: %d of the %d hot functions are still defined; "
                  "bench/trace/hot_functions.sh brings the list up to date" % (found, len(first)),
                  file=sys.stderr)
    path = command[command.index("-o") + 1] + ".order"
    with open(path, "w") as f:
        f.write("".join(n + "\n" for n in first + [FIRST] + names + [LAST]))
    return path


def check_between_markers(output):
    """None when every function the executable places between the two
    markers is such a destructor (the exit-handler filter drops them by
    address), else what lies there."""
    out = subprocess.run(["nm", "-n", "--defined-only", output], capture_output=True, text=True,
                         check=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols.append((int(parts[0], 16), parts[2]))
    at = {name: addr for addr, name in symbols}
    if FIRST not in at or LAST not in at:
        return None if FIRST not in at and LAST not in at else "one marker only"
    lo, hi = at[FIRST], at[LAST]
    if lo >= hi:
        return None
    stray = [name for addr, name in symbols
             if lo < addr < hi and name not in (FIRST, LAST) and not EMPTY_DESTRUCTOR.search(name)]
    return ", ".join(stray[:5]) if stray else None


def main():
    sep = sys.argv.index("--")
    plan_path, command = sys.argv[1], expand(sys.argv[sep + 1:])
    static, tail, order, hot = set(), [], False, []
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
            elif parts[0] == "order-empty-destructors":
                order = True
            elif parts[0] == "order-hot-functions":
                with open(parts[1]) as listed:
                    hot = list(dict.fromkeys(n.strip() for n in listed if n.strip()))
    so = re.compile(r"^lib(.+)\.so(\.[0-9.]+)?$")

    def dropped(arg):
        if arg.startswith("-l"):
            return arg[2:] in static
        m = so.match(os.path.basename(arg))
        return bool(m) and m.group(1) in static

    kept = [a for a in command if not dropped(a)]
    if order:
        path = ordering_file(kept + tail, hot)
        if path:
            tail += ["-Wl,--symbol-ordering-file=" + path, "-Wl,--no-warn-symbol-ordering"]
    linked = subprocess.run(kept + tail)
    if linked.returncode != 0:
        sys.exit(linked.returncode)
    if "-o" in kept:
        output = kept[kept.index("-o") + 1]
        stray = check_between_markers(output)
        if stray:
            os.remove(output)
            sys.exit("static_link.py: %s: code other than empty destructors lies between %s and "
                     "%s: %s" % (output, FIRST, LAST, stray))


if __name__ == "__main__":
    main()
