#!/usr/bin/env python3
"""Stand-in of the administration plane's hint script "capsguide.py".

    capsguide.py -f METADATA [-g] [-a | -v SELECTOR]

METADATA is an image's metadata file "yosszorv_image_mdata.yml": top-level
"key: value" lines and sections ("name:" followed by indented lines), e.g.

    giso_label: lab_1
    sysadmin:
      caps: fast-boot
    zorv:
      caps: mpls

-g prints "GISO Label: <label>" when the file names one ("giso_label:").
-a prints the whole file; -v SELECTOR the lines of the section SELECTOR.
Exit status 0, 1 when the file cannot be read, 2 for a usage error.
"""
import sys


def main(argv):
    path = None
    golden = every = False
    selector = None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "-f" and i + 1 < len(argv):
            i += 1
            path = argv[i]
        elif a == "-g":
            golden = True
        elif a == "-a":
            every = True
        elif a == "-v" and i + 1 < len(argv):
            i += 1
            selector = argv[i]
        else:
            print("capsguide.py: unexpected argument %s" % a, file=sys.stderr)
            return 2
        i += 1
    if path is None:
        print("capsguide.py: -f METADATA is required", file=sys.stderr)
        return 2
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print("capsguide.py: %s: %s" % (path, e.strerror), file=sys.stderr)
        return 1
    if golden:
        for l in lines:
            if l.startswith("giso_label:"):
                print("GISO Label: %s" % l.split(":", 1)[1].strip())
                break
    if every:
        for l in lines:
            print(l)
    elif selector is not None:
        inside = False
        for l in lines:
            if l and not l[0].isspace():
                inside = l.rstrip() == selector + ":"
                continue
            if inside and l.strip():
                print(l.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
