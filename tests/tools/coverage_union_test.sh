#!/usr/bin/env bash
# The coverage tool's reading of count files: a small program built for gcov
# runs in several processes, each writing its own tree (and one beside the
# notes, as a process that cleared its environment does). A function ran when
# any tree counted it; a count file cut short counts as far as it goes; one of
# another build and an unreadable one are set aside; each of the three is
# named with its reason.
set -euo pipefail
tools=$1
# Run under the coverage tool itself, the program writes as told here.
unset LD_PRELOAD SWD_COVERAGE_DIR GCOV_PREFIX GCOV_PREFIX_STRIP
work=$(mktemp -d "${TMPDIR:-/tmp}/coverage_union.XXXXXX")
trap 'rm -rf "$work"' EXIT
top=$work/top build=$work/top/build
mkdir -p "$top/src" "$build/obj"
cat >"$top/src/prog.c" <<'C'
#include <string.h>
static int n;
void a(void) { n += 1; }
void b(void) { n += 2; }
void c(void) { n += 3; }
void d(void) { n += 4; }
void never(void) { n += 5; }
int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "a") == 0) a();
        if (strcmp(argv[i], "b") == 0) b();
        if (strcmp(argv[i], "c") == 0) c();
        if (strcmp(argv[i], "d") == 0) d();
    }
    return 0;
}
C
(cd "$build" && cc --coverage -O0 -c "$top/src/prog.c" -o obj/prog.c.o && cc --coverage obj/prog.c.o -o prog)
data=$build/coverage-data
counts=obj/prog.c.gcda
run() { # TREE WHAT
  GCOV_PREFIX=$data/$1 GCOV_PREFIX_STRIP=0 "$build/prog" "$2"
}
run 1 a
run 2 b
run 3 c
run 4 c
(cd "$build" && ./prog d) # beside the notes
# Tree 2 cut short: its end is lost, every record before it kept.
f=$data/2$build/$counts
truncate -s -4 "$f"
# Tree 3 of another build: its stamp differs from the notes'.
f=$data/3$build/$counts
printf '\xde\xad\xbe\xef' | dd of="$f" bs=1 seek=8 conv=notrunc status=none
# Tree 4 unreadable.
echo garbage >"$data/4$build/$counts"

report=$(python3 "$tools/coverage_union.py" "$build" "$top" src 2 2>"$work/err")
. "$(dirname "$0")/expect.sh"
listed=$(sed -n 's/^ *[0-9]*: \(.*\)$/\1/p' <<<"$report" | sort | tr '\n' ' ')
expect "c and never are the functions never run: $report" [ "$listed" = "c never " ]
expect "the total: $report" grep -qx '2 of 6 functions under src never ran' <<<"$report"
expect "the folder's count: $report" grep -q '^ *2 of *6  src/$' <<<"$report"
aside=$build/coverage-set-aside.txt
expect "three files named: $(cat "$aside")" [ "$(wc -l <"$aside")" = 3 ]
for named in "2$build/$counts cut short" "3$build/$counts set aside: from another build" \
  "4$build/$counts set aside: unreadable"; do
  expect "named: $named" grep -qF "$data/$named" "$aside"
  expect "named on stderr: $named" grep -qF "$data/$named" "$work/err"
done
exit $fail
