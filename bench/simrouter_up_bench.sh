#!/usr/bin/env bash
# Time from `simrouter up` to an active primary daemon ("Inst_mgr go active."
# in the log of 0/RP0/VM0) for routers of 4, 18 and 66 nodes, in one run, and
# the ratio 66/4. Each router starts from empty node roots (the time includes
# making them) and is taken down before the next.
#
#   bench/simrouter_up_bench.sh [-r <runs>] [-k]
#
#   -r  runs per router size (default 1)
#   -k  keep the work directory
#
# BUILD_DIR names the build (default build-rel); BEFORE_BUILD_DIR, when set,
# names a second build whose simrouter is timed in the same run, row by row,
# so that two versions are compared under the same load. WORK_DIR is the
# directory for the roots (default a new one under /var/tmp). The 4-node
# router is sim/examples/router-4node.conf, the 66-node one
# sim/examples/router-66node.conf; the 18-node one is its first 18 nodes.
# simrouter claims each router's number (1, 3) while it is up, as the tests
# claim theirs, so tests that run meanwhile take other numbers; a number that a
# test holds stops the bench with simrouter's refusal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-rel}
before=${BEFORE_BUILD_DIR:-}
runs=1 keep=0
while getopts "r:k" o; do
  case $o in
    r) runs=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n 2,20p "$0" >&2; exit 2 ;;
  esac
done

work=${WORK_DIR:-$(mktemp -d /var/tmp/simrouter-bench.XXXXXX)}
mkdir -p "$work"
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

cp "$top/sim/examples/router-4node.conf" "$work/router-4.conf"
cp "$top/sim/examples/router-66node.conf" "$work/router-66.conf"
# The first 18 node sections of the 66-node router, with its other sections.
awk '/^\[node /{n++} /^\[/{keep = !/^\[node / || n <= 18} keep' \
  "$top/sim/examples/router-66node.conf" >"$work/router-18.conf"

now() { date +%s.%N; }

# Prints the seconds to an active primary daemon of one router.
time_up() {
  local bin=$1 conf=$2 roots=$3 t0 t1
  rm -rf "$roots"
  t0=$(now)
  "$bin/simrouter" up "$conf" --roots "$roots" >/dev/null
  if ! "$bin/simctl" --conf "$conf" --roots "$roots" wait 0/RP0/VM0 "log=Inst_mgr go active." 300 >/dev/null; then
    "$bin/simrouter" down "$conf" --roots "$roots" >/dev/null || true
    echo "no active primary daemon in $conf within 300 s" >&2
    exit 1
  fi
  t1=$(now)
  "$bin/simrouter" down "$conf" --roots "$roots" >/dev/null
  echo "$t1 - $t0" | bc -l
}

echo "host: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
builds=("$build")
[ -n "$before" ] && builds=("$before" "$build")
for r in $(seq "$runs"); do
  for b in "${builds[@]}"; do
    declare -A t=()
    for n in 4 18 66; do
      t[$n]=$(time_up "$b/bin" "$work/router-$n.conf" "$work/roots-$n")
    done
    printf '%-40s run %d: 4 nodes %6.2f s, 18 nodes %6.2f s, 66 nodes %6.2f s, 66/4 %5.2f  (load %s)\n' \
      "$b" "$r" "${t[4]}" "${t[18]}" "${t[66]}" "$(echo "${t[66]} / ${t[4]}" | bc -l)" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
