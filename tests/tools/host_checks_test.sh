#!/usr/bin/env bash
# Three test runs on the host at once: runs a and b each leave a process
# running and write host paths, run c leaves nothing. Each run's checks name
# what that run made and nothing of the others'; c's pass. a's process clears
# its environment, so the run's mount namespace alone tells it is a's.
set -euo pipefail
tools=$1
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "host_checks: a test run's own mount namespace needs root" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/host_checks.XXXXXX")
pids=()
cleanup() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/expect.sh"

# run: the process it leaves, and the host paths it writes.
declare -A stray=([a]='env -i /bin/sleep 600' [b]='sleep 600' [c]='')
declare -A writes=([a]='/var/log/install/a.log' [b]='/install/b.cfg /tmp/instmgr_b /pkg/b/x' [c]='')
for r in a b c; do
  mkdir "$work/$r"
  "$tools/in-test-run" "$work/$r" bash -c '
    set -e
    if [ -n "$1" ]; then $1 </dev/null >/dev/null 2>&1 & echo $! >/tmp/stray.pid; fi
    for p in $2; do mkdir -p "$(dirname "$p")" && echo '"$r"' >"$p"; done' _ "${stray[$r]}" "${writes[$r]}"
  [ -z "${stray[$r]}" ] || pids+=("$(cat "$work/$r/host/tmp/stray.pid")")
done
pid_a=${pids[0]} pid_b=${pids[1]}

for r in a b c; do
  procs=$("$tools/check-stray-procs" "$work/$r" 2>&1) && rc=0 || rc=$?
  paths=$("$tools/check-host-paths" "$work/$r" 2>&1) && hrc=0 || hrc=$?
  case $r in
    a) mine=$pid_a other=$pid_b ;;
    b) mine=$pid_b other=$pid_a ;;
    c) mine='' other="$pid_a|$pid_b" ;;
  esac
  if [ -n "$mine" ]; then
    expect "$r: its process is named: $procs" [ $rc = 1 ]
    expect "$r: its process is named: $procs" grep -q "pid $mine:" <<<"$procs"
  else
    expect "$r: no process is named: $procs" [ $rc = 0 ]
  fi
  expect "$r: no other run's process is named: $procs" bash -c '! grep -Eq "pid ($1):" <<<"$2"' _ "$other" "$procs"
  for p in ${writes[$r]}; do
    expect "$r: $p is named: $paths" grep -qxF "  $p" <<<"$paths"
    expect "$r: $p did not reach the host" [ ! -e "$p" ]
  done
  [ -n "${writes[$r]}" ] || expect "$r: no host path is named: $paths" [ $hrc = 0 -a -z "$paths" ]
  for o in a b c; do
    [ $o = $r ] && continue
    for p in ${writes[$o]}; do
      expect "$r: $o's $p is not named: $paths" bash -c '! grep -qxF "  $1" <<<"$2"' _ "$p" "$paths"
    done
  done
done
exit $fail
