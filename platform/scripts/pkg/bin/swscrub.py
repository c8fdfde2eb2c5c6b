#!/usr/bin/env python3
"""Stand-in of the package-sanitising script "swscrub.py".

    swscrub.py [--] RPM...

Reads the names of the RPM files given (paths or names) as
<name>-<version>-<release>[.<defect>][.<plane>].<arch>[.rpm] and prints, one
line per package, every package given in more than one release (version):
"<name> (<version>-<release>, <version>-<release>)". An SMU and its base
package share a release and are not reported. Prints nothing when every
package is given once. Exit status 0.
"""
import os
import sys

PLANES = ("zorv", "host", "admin")


def parse(full):
    """(name, plane, version, release) of an RPM file name, or None."""
    base = os.path.basename(full)
    if base.endswith(".rpm"):
        base = base[:-4]
    if "." not in base:
        return None
    rest = base.rsplit(".", 1)[0]
    plane = ""
    if "." in rest and rest.rsplit(".", 1)[1] in PLANES:
        rest, plane = rest.rsplit(".", 1)
    if "." in rest and "DFX" in rest.rsplit(".", 1)[1]:
        rest = rest.rsplit(".", 1)[0]
    parts = rest.rsplit("-", 2)
    if len(parts) != 3:
        return None
    return parts[0], plane, parts[1], parts[2]


def main(argv):
    if argv and argv[0] == "--":
        argv = argv[1:]
    releases = {}
    order = []
    for arg in argv:
        p = parse(arg)
        if p is None:
            continue
        key = (p[0], p[1])
        if key not in releases:
            releases[key] = []
            order.append(key)
        if p[2] not in [v for v, _r in releases[key]]:
            releases[key].append((p[2], p[3]))
    for key in order:
        if len(releases[key]) > 1:
            print("%s (%s)" % (key[0], ", ".join("%s-%s" % vr for vr in releases[key])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
