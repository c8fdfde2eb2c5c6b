#!/usr/bin/env bash
# The coverage tool's preloaded exit hook (tools/coverage_exit.c) leaves the
# programs' own ends alone: a program that puts descriptors of its own where
# the hook's wake-up pipe was (a shell's redirection) still ends with its own
# status, and SIGTERM still ends a program by the signal.
set -euo pipefail
tools=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/expect.sh"
unset LD_PRELOAD SWD_COVERAGE_DIR GCOV_PREFIX GCOV_PREFIX_STRIP
work=$(mktemp -d "${TMPDIR:-/tmp}/coverage_exit.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/libcoverage_exit.so" "$tools/coverage_exit.c" -ldl -lgcov

# Runs the shell command under the hook and prints its exit status.
status() { # SHELL SCRIPT
  local rc=0
  SWD_COVERAGE_DIR=$work/data LD_PRELOAD=$work/libcoverage_exit.so timeout 20 "$1" -c "$2" || rc=$?
  echo "$rc"
}
# The hook's thread reads its pipe while the shell already works: the
# redirections race it, so each case runs several times.
for i in $(seq 1 20); do
  expect "a redirection onto descriptors 3 and 4 (run $i)" \
    [ "$(status sh 'X=1 /bin/sh -c "exit 5" 3</dev/null 4</dev/null')" = 5 ]
  expect "a redirection onto descriptors 700 and 701 (run $i)" \
    [ "$(status bash 'exec 700</dev/null 701</dev/null; exit 5')" = 5 ]
done
expect "SIGTERM ends the program by the signal" [ "$(status sh 'kill -TERM $$; sleep 10')" = 143 ]
exit $fail
