#!/usr/bin/env python3
"""Which functions never ran, from the count files of an instrumented build.

    coverage_union.py BUILD TOP SCOPE JOBS

Reads every count file (.gcda) under BUILD: those beside the notes and those
of each process's tree under BUILD/coverage-data/<tree>/<BUILD>/ (the layout
tools/coverage_exit.c gives). A function ran when any count file holds a
non-zero arc counter for it: the union of the trees, which tells the same as
their sum and needs no merge. A function compiled into several objects (the
tests that build the sources they test into themselves) ran when any of its
copies did. The names and lines come from the notes (.gcno) read directly.

Prints every function under the SCOPE folders (of TOP, space-separated) that
never ran, by folder and file, then how many never ran in each folder and in
all. Every count file that is left out, or read only in part, is named on
stderr and in BUILD/coverage-set-aside.txt with the reason: unreadable, from
another build (its stamp or a function's checksums differ from the notes),
without notes, or cut short (read as far as it goes: every record before the
cut counts).
"""
import hashlib
import os
import struct
import subprocess
import sys
from multiprocessing import Pool

FUNCTION = 0x01000000
ARCS = 0x01A10000


def version_major(v):
    # Four characters, kept reversed in the file: "B22*" is 12.2.
    s = v[::-1].decode("latin-1")
    return (ord(s[0]) - ord("A")) * 10 + int(s[1])


def read_notes(path, names=True):
    """(version, stamp, cwd, {ident: checksums}, {ident: (mangled, artificial, source, line)}):
    the names only when asked (the counts need the checksums alone)."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"oncg":
        raise ValueError("not a notes file")
    version, stamp = b[4:8], b[8:12]
    if version_major(version) < 12:
        raise ValueError("notes of a compiler older than 12, whose layout this does not read")
    u32 = struct.Struct("<I").unpack_from
    head = struct.Struct("<III8s").unpack_from

    def string(i):
        n = u32(b, i)[0]
        return b[i + 4:i + 4 + n].rstrip(b"\0").decode("utf-8", "replace"), i + 4 + n

    cwd, i = string(16)
    i += 4  # whether any block is left unexecuted
    checksums, functions = {}, {}
    size = len(b)
    while i + 20 <= size:
        tag, length, ident, sums = head(b, i)
        if tag == FUNCTION:
            checksums[ident] = sums
            if names:
                name, j = string(i + 20)
                artificial = u32(b, j)[0]
                source, j = string(j + 4)
                functions[ident] = (name, artificial, source, u32(b, j)[0])
        i += 8 + length
    return version, stamp, cwd, checksums, functions


_notes = {}


def notes_of(build, obj):
    if obj not in _notes:
        try:
            _notes[obj] = read_notes(os.path.join(build, obj + ".gcno"), names=False)
        except (OSError, ValueError, struct.error, IndexError):
            _notes[obj] = None
    return _notes[obj]


# A function's record (tag, length, ident, checksums) with the header of the
# record after it (tag, length): the common case, read in one step.
FUNCTION_AND_NEXT = struct.Struct("<IiI8sIi")


def read_counts(build, path, obj):
    """(idents that ran, reason the file is set aside or read in part, or None)"""
    notes = notes_of(build, obj)
    if notes is None:
        return set(), "no notes of its object in the build"
    version, stamp, _, known, _ = notes
    try:
        with open(path, "rb") as f:
            b = f.read()
    except OSError as e:
        return set(), "unreadable (%s)" % e.strerror
    # Many processes run the same code and write the same bytes: each
    # content is read once.
    key = (obj, hashlib.blake2b(b, digest_size=16).digest())
    if key not in _read:
        _read[key] = read_count_bytes(b, version, stamp, known)
    return _read[key]


_read = {}


def read_count_bytes(b, version, stamp, known):
    if len(b) < 16 or b[:4] != b"adcg":
        return set(), "unreadable (not a count file)"
    if b[4:8] != version or b[8:12] != stamp:
        return set(), "from another build (its stamp differs from the notes')"
    ran = set()
    i, ident, size = 16, None, len(b)
    pair = FUNCTION_AND_NEXT.unpack_from
    other = "from another build (a function's checksums differ from the notes')"

    def cut(at):
        return ran, "cut short at byte %d of %d (read as far as it goes)" % (at, size)

    while True:
        if i + 28 <= size:
            tag, length, ident, sums, tag2, length2 = pair(b, i)
            if tag == FUNCTION and length == 12 and tag2 == ARCS:
                if known.get(ident) != sums:
                    return set(), other
                i += 28
                # A negative length is a record of counters all zero.
                if length2 > 0:
                    end = i + length2
                    if b.count(0, i, min(end, size)) != min(end, size) - i:
                        ran.add(ident)
                    if end > size:
                        return cut(size)
                    i = end
                continue
        # Any other record: the summary, a function without counts here,
        # the end.
        if i + 4 > size:
            return cut(i)
        tag = struct.unpack_from("<I", b, i)[0]
        if tag == 0:
            return ran, None
        if i + 8 > size:
            return cut(i)
        length = struct.unpack_from("<i", b, i + 4)[0]
        if tag == FUNCTION and length >= 12:
            if i + 20 > size:
                return cut(i)
            ident = struct.unpack_from("<I", b, i + 8)[0]
            if known.get(ident) != b[i + 12:i + 20]:
                return set(), other
        elif tag == FUNCTION:
            ident = None
        elif tag == ARCS and length > 0 and ident is not None:
            end = min(i + 8 + length, size)
            if b.count(0, i + 8, end) != end - i - 8:
                ran.add(ident)
        if i + 8 + max(length, 0) > size:
            return cut(size)
        i += 8 + max(length, 0)


def count_files(root, skip=None):
    for d, dirs, files in os.walk(root):
        if skip is not None and d == skip:
            dirs[:] = []
            continue
        for f in files:
            if f.endswith(".gcda"):
                yield os.path.join(d, f)


def scan_tree(args):
    """Every count file of one tree: (ran (object, ident) pairs, set-aside lines)."""
    build, root = args
    data = os.path.join(build, "coverage-data")
    ran, aside = set(), []
    for path in count_files(root, skip=data if root == build else None):
        obj = os.path.relpath(path, root)[: -len(".gcda")]
        idents, why = read_counts(build, path, obj)
        ran.update((obj, ident) for ident in idents)
        if why:
            aside.append("coverage: %s set aside: %s" % (path, why) if not idents
                         else "coverage: %s %s" % (path, why))
    return ran, aside


def functions_ran(build, top, scope, jobs):
    """{(source under top, line, demangled name): ran}, and the set-aside lines"""
    data = os.path.join(build, "coverage-data")
    # The counts beside the notes, then each process's tree.
    trees = [build]
    if os.path.isdir(data):
        for t in sorted(os.listdir(data)):
            root = os.path.join(data, t) + build
            if os.path.isdir(root):
                trees.append(root)
    ran, aside = set(), []
    with Pool(max(jobs, 1)) as pool:
        for r, a in pool.imap_unordered(scan_tree, [(build, t) for t in trees], chunksize=8):
            ran |= r
            aside += a

    objects = [os.path.relpath(p, build)[: -len(".gcno")]
               for d, dirs, files in os.walk(build) if not d.startswith(data)
               for p in (os.path.join(d, f) for f in files if f.endswith(".gcno"))]
    prefixes = [os.path.join(top, s) + "/" for s in scope.split()]
    functions = {}  # (source under top, line, mangled) -> ran
    for obj in objects:
        try:
            _, _, cwd, _, funcs = read_notes(os.path.join(build, obj + ".gcno"))
        except (OSError, ValueError, struct.error, IndexError):
            print("coverage: %s.gcno unreadable: its functions are not listed" % os.path.join(build, obj),
                  file=sys.stderr)
            continue
        for ident, (name, artificial, source, line) in funcs.items():
            if artificial:
                continue
            path = os.path.normpath(os.path.join(cwd, source))
            if not any(path.startswith(p) for p in prefixes):
                continue
            key = (os.path.relpath(path, top), line, name)
            functions[key] = functions.get(key, False) or (obj, ident) in ran
    mangled = sorted({k[2] for k in functions})
    out = subprocess.run(["c++filt"], input="\n".join(mangled) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    demangled = dict(zip(mangled, out))
    ran_by = {}
    for (path, line, name), r in functions.items():
        key = (path, line, demangled.get(name, name))
        ran_by[key] = ran_by.get(key, False) or r
    return ran_by, aside


def main():
    build, top, scope, jobs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    ran, aside = functions_ran(build, top, scope, jobs)
    report(ran, scope)
    with open(os.path.join(build, "coverage-set-aside.txt"), "w") as f:
        for line in sorted(aside):
            print(line, file=f)
            print(line, file=sys.stderr)


def report(ran, scope):
    never = sorted((k for k, r in ran.items() if not r),
                   key=lambda k: (os.path.dirname(k[0]), os.path.basename(k[0]), k[1], k[2]))
    # By folder, then file: the folder with its count, each file, its functions.
    folders = {}
    for path, line, name in ran:
        folders.setdefault(os.path.dirname(path), [0, 0])[1] += 1
    for path, line, name in never:
        folders[os.path.dirname(path)][0] += 1
    folder = last = None
    for path, line, name in never:
        if os.path.dirname(path) != folder:
            folder = os.path.dirname(path)
            n, total = folders[folder]
            print("%s/: %d of %d never ran" % (folder, n, total))
        if path != last:
            print("  " + os.path.basename(path))
            last = path
        print("    %d: %s" % (line, name))
    print()
    print("Never-run functions by folder:")
    for folder in sorted(folders):
        n, total = folders[folder]
        print("  %5d of %5d  %s/" % (n, total, folder))
    print("%d of %d functions under %s never ran" % (len(never), len(ran), scope))


if __name__ == "__main__":
    main()
