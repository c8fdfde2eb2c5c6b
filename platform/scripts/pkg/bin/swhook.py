#!/usr/bin/env python3
"""Stand-in of the hook script "swhook.py".

    swhook.py -a RPM...

Prints, blank-separated on one line, the peer RPMs of the thirdparty RPMs
given: an RPM built for the host (plane suffix ".host") has its peer for the
administration plane (".admin") and the other way round; router-plane RPMs
(".zorv") have none. Peers already among the RPMs given are not printed.
RPM names read <name>-<version>-<release>[.<defect>].<plane>.<arch>[.rpm].
Exit status 0, or 2 for a usage error.
"""
import os
import sys

PEER_PLANES = {"host": "admin", "admin": "host"}


def peer_of(rpm):
    base = os.path.basename(rpm)
    ext = ""
    if base.endswith(".rpm"):
        base, ext = base[:-4], ".rpm"
    parts = base.split(".")
    if len(parts) < 3 or parts[-2] not in PEER_PLANES:
        return None
    parts[-2] = PEER_PLANES[parts[-2]]
    return ".".join(parts) + ext


def main(argv):
    if len(argv) < 2 or argv[1] != "-a":
        print("usage: swhook.py -a RPM...", file=sys.stderr)
        return 2
    given = {os.path.basename(r) for r in argv[2:]}
    peers = []
    for rpm in argv[2:]:
        peer = peer_of(rpm)
        if peer is not None and peer not in given and peer not in peers:
            peers.append(peer)
    print(" ".join(peers))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
