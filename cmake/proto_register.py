#!/usr/bin/env python3
"""Makes a generated .pb.cc register its descriptors on demand.

proto_register.py <file.pb.cc>

protoc ends every file with a static AddDescriptorsRunner, which adds the
file to the generated descriptor pool (parsing its serialised descriptor)
before main, in every process. This rewrites that line into an entry of
the `qb_pb_files` section that lib/protoreg walks when all files are
wanted; otherwise protobuf adds a file and its imports itself the first
time one of its messages is reflected on. Run once, right after protoc; a
file without the line (already rewritten) is left as it is.
"""
import os
import re
import sys

RUNNER = re.compile(
    r"^PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner "
    r"dynamic_init_dummy_(\w+)\(&(descriptor_table_\w+)\);$", re.M)


def main():
    path = sys.argv[1]
    with open(path) as f:
        text = f.read()
    text, n = RUNNER.subn(
        r"// Registered on first use or by protoreg::RegisterAll() (lib/protoreg).\n"
        r'__attribute__((section("qb_pb_files"), used, retain)) static const ::_pbi::DescriptorTable* '
        r"const qb_pb_file_\1 = &\2;", text)
    if n > 1:
        sys.exit(f"{path}: {n} descriptor registrations, expected one")
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
