#!/bin/bash
# Installs the stand-ins of the system's helper scripts into a node root and
# makes the directories every node has.
#
#   install-node-scripts.sh ROOT [--admin-plane]
#
# ROOT gets tmp/, install/tmp/, var/log/install/ and pkg/bin/ with the
# router plane's scripts (swtasks.sh, swtasks.py, swlist.py, swhook.py,
# swmeta.sh).
# With --admin-plane the node also carries the administration plane's
# package view opt/ostrela/tolvaran/ with its bin/ (the same scripts and
# capsguide.py).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src="$here/pkg/bin"
root="${1:-}"
[ -n "$root" ] || { echo "usage: $0 ROOT [--admin-plane]" >&2; exit 2; }
admin=0
[ "${2:-}" = "--admin-plane" ] && admin=1

mkdir -p "$root/tmp" "$root/install/tmp" "$root/var/log/install" "$root/pkg/bin"
chmod 1777 "$root/tmp"
install -m 0755 "$src/swtasks.sh" "$src/swtasks.py" "$src/swlist.py" "$src/swhook.py" "$src/swmeta.sh" "$root/pkg/bin/"
if [ "$admin" = 1 ]; then
    mkdir -p "$root/opt/ostrela/tolvaran/bin"
    install -m 0755 "$src/swtasks.sh" "$src/swtasks.py" "$src/swlist.py" "$src/swhook.py" "$src/capsguide.py" \
        "$root/opt/ostrela/tolvaran/bin/"
fi
