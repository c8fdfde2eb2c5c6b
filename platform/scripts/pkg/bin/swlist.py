#!/usr/bin/env python3
"""Stand-in of the package-listing script "swlist.py".

    swlist.py [-b] [-v PLANE] [-a ARCH] [-p IMAGE] NAME

Lists the RPMs that belong to a package: the packages installed in the rpm
database of the node (under $SWDEPLOY_ROOT, through the rpm on PATH), the RPM
files of the node's repository "/install_repo/" and, with -p, the RPM files
of an ISO image. RPM names read <name>-<version>-<release>[.<defect>]
[.<plane>].<arch>, the defect holding "DFX" (SMUs), the plane one of "zorv",
"host", "admin".

  -b        the base package of the SMU NAME: the non-SMU RPM of the same
            name (and plane, with -v), printed without its plane as
            <name>-<version>-<release>.<arch>
  -a ARCH   the RPMs of the package NAME built for ARCH
  otherwise the RPMs of the package NAME

Prints one RPM name per line; nothing when none is found. Exit status 0,
or 2 for a usage error.
"""
import os
import subprocess
import sys

PLANES = ("zorv", "host", "admin")


def root():
    return os.environ.get("SWDEPLOY_ROOT", "/").rstrip("/")


def parse(full):
    """(name, version, release, defect, plane, arch) of an RPM name, or None."""
    base = os.path.basename(full)
    if base.endswith(".rpm"):
        base = base[:-4]
    if "." not in base:
        return None
    rest, arch = base.rsplit(".", 1)
    plane = defect = ""
    if "." in rest and rest.rsplit(".", 1)[1] in PLANES:
        rest, plane = rest.rsplit(".", 1)
    if "." in rest and "DFX" in rest.rsplit(".", 1)[1]:
        rest, defect = rest.rsplit(".", 1)
    parts = rest.rsplit("-", 2)
    if len(parts) != 3:
        return None
    return parts[0], parts[1], parts[2], defect, plane, arch


def installed():
    try:
        out = subprocess.run(["rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n"],
                             capture_output=True, text=True, check=False).stdout
    except OSError:
        return []
    return [l.strip() for l in out.splitlines() if l.strip()]


def repository():
    names = []
    for top, _dirs, files in os.walk(root() + "/install_repo"):
        names += [f[:-4] for f in files if f.endswith(".rpm")]
    return names


def image(path):
    try:
        out = subprocess.run(["isoinfo", "-R", "-f", "-i", path], capture_output=True, text=True,
                             check=False).stdout
    except OSError:
        return []
    return [os.path.basename(l)[:-4] for l in out.splitlines() if l.endswith(".rpm")]


def main(argv):
    base = False
    plane = arch = img = None
    names = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "-b":
            base = True
        elif a in ("-v", "-a", "-p"):
            if i + 1 >= len(argv):
                print("swlist.py: %s needs a value" % a, file=sys.stderr)
                return 2
            i += 1
            if a == "-v":
                plane = argv[i]
            elif a == "-a":
                arch = argv[i]
            else:
                img = argv[i]
        else:
            names.append(a)
        i += 1
    if len(names) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    wanted = parse(names[0])
    pkg = wanted[0] if wanted else names[0]
    candidates = installed() + repository() + (image(img) if img else [])
    seen = set()
    for cand in sorted(candidates):
        p = parse(cand)
        if p is None or p[0] != pkg:
            continue
        name, version, release, defect, cplane, carch = p
        if base:
            if defect or (plane and cplane and cplane != plane):
                continue
            line = "%s-%s-%s.%s" % (name, version, release, carch)
        elif arch is not None:
            if carch != arch:
                continue
            line = cand
        else:
            line = cand
        if line not in seen:
            seen.add(line)
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
