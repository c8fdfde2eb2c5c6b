#!/usr/bin/env python3
"""Stand-in of the install script "/pkg/bin/swtasks.py".

    swtasks.py SUB-COMMAND ARGUMENTS...

Every sub-command is one function of this file, listed in COMMANDS. Answers
go to standard output; the exit status is 0 on success, 1 on failure and 2
for a usage error. Paths the script forms itself lie under the node root
$SWDEPLOY_ROOT (default "/"); paths given as arguments are used as given.

Service packs. An SP image holds "sp_info.txt" with the lines
    Name: <SP name>
    Hostcount: <n>   Sysadmincount: <n>   Zorvcount: <n>
    Packagepath: <plane dir>/<file>.rpm     (plane dirs host_rpms,
                                             tolvaran_rpms, zorv_rpms)
  get_sp_name MOUNT           prints the SP name of the image mounted on MOUNT
  validate_sp_rpms MOUNT      checks that every RPM the file names is in the
                              image and that the counts match the lines
  get_iso_rpms DIR ISO PLANE  prints, blank-separated, the RPM files of the
                              plane ("zorv", "admin" or "host") of the image
                              ISO (relative to DIR unless absolute)
  get_sp_rpms_to_deactivate REQ:...:#ACT:...: OUT
                              writes to OUT, one a line, the RPMs (without
                              ".rpm") of the requested SPs that no other
                              active SP lists, from the SPs' information
                              files in the node's "/install/instmgr_cache/"

Golden ISOs. A golden ISO holds "/giso_info.txt" with a line "Layout: <n>"
that tells where its content lies (1 to 4; other numbers are printed as
they stand).
  check_iso_isgiso ISO        prints 1 for a golden ISO, 12345 for another
  get_giso_rpm_path FILE      prints the layout number of the copied
                              "giso_info.txt" FILE

Optimised add distribution.
  invoke_optimised_add_distbn STAGING SDR
                              deposits the packages that the administration
                              plane validated in the staging directory
                              STAGING (absolute, under the node root) into
                              its repository, through "tolv_simctl
                              deposit-staged" (found on PATH); on failure the
                              output contains "Error" ("Invalid RPM Name" for
                              a file named otherwise than its header)

Operation logs (one operation's log under "/var/log/install/instdb/log/";
every line opens with a level character 'I', 'D' or 'C').
  get_activateid LOG          prints the id of the activation an update,
                              replace or source operation started ("0" when
                              the log names none)
  get_status LOG ID           prints 1 when operation ID finished
                              successfully, 2 when it aborted or failed, else 0
  get_error LOG               prints the log's error lines (without their
                              level character), nothing when there are none
  get_input_pkgs LOG          prints the packages named on the operation's
                              command line, ':'-separated
  get_skipped_pkgs LOG        prints the packages the log reports skipped,
                              ':'-separated

Structured package lists.
  admin_yang_edm_data_parse TEXT [SUPERSEDED]
                              prints one "name:version:release#" record per
                              package line of the administration plane's TEXT
                              (header lines and " [Boot image]" marks are
                              left out); SUPERSEDED 1 takes, of lines "A is
                              fully superseded by B", the package A
"""
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True

PLANE_DIRS = {"host": "host_rpms", "admin": "tolvaran_rpms", "zorv": "zorv_rpms"}
ISO_PLANE_DIRS = {"admin": "rpm/tolvaran", "zorv": "rpm/zorv", "host": "rpm/host"}
COUNT_KEYS = {"Hostcount:": "host_rpms", "Sysadmincount:": "tolvaran_rpms", "Zorvcount:": "zorv_rpms"}
NOT_GISO = "12345"
SDR_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")


def fail(text):
    print(text)
    return 1


def read_sp_info(mount):
    """(name, counts per plane dir, [(plane dir, path)]) of an SP image."""
    return read_sp_info_file(os.path.join(mount, "sp_info.txt"))


def read_sp_info_file(path):
    """read_sp_info of the information file at path."""
    name, counts, rpms = None, {}, []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("Name:"):
                name = line[len("Name:"):].strip()
            for key, plane in COUNT_KEYS.items():
                if line.startswith(key):
                    try:
                        counts[plane] = int(line[len(key):].strip())
                    except ValueError:
                        pass
            m = re.match(r"Packagepath:\s+([^/]*)/(.*\.rpm)$", line)
            if m:
                rpms.append((m.group(1), m.group(2)))
    return name, counts, rpms


SP_NAME = re.compile(r"^[A-Za-z0-9]+-sp[0-9]+-[A-Za-z0-9._+-]*$")


def get_sp_rpms_to_deactivate(args):
    if len(args) != 2 or "#" not in args[0]:
        return 2
    requested, active = ([n for n in part.split(":") if n] for part in args[0].split("#", 1))
    for n in requested + active:
        if not SP_NAME.match(n):
            return fail("ERROR: %s is not a service pack name" % n)
    cache = os.path.join(os.environ.get("SWDEPLOY_ROOT", "/"), "install/instmgr_cache")

    def rpms(sp):
        path = os.path.join(cache, sp)
        if not os.path.isfile(path):
            return []
        return [os.path.basename(rpm)[: -len(".rpm")] for _, rpm in read_sp_info_file(path)[2]]

    try:
        kept = {r for sp in active if sp not in requested for r in rpms(sp)}
        wanted = []
        for sp in requested:
            wanted += [r for r in rpms(sp) if r not in kept and r not in wanted]
        with open(args[1], "w", encoding="utf-8") as f:
            f.writelines(r + "\n" for r in wanted)
    except OSError as e:
        return fail("ERROR: Cannot list the service packs' packages: %s" % e.strerror)
    return 0


def inside(base, rel):
    """True when base/rel stays inside base (no "..", no absolute path)."""
    full = os.path.realpath(os.path.join(base, rel))
    return full == os.path.realpath(base) or full.startswith(os.path.realpath(base) + os.sep)


def get_sp_name(args):
    if len(args) != 1:
        return 2
    try:
        name, _, _ = read_sp_info(args[0])
    except OSError as e:
        return fail("ERROR: Cannot read the service pack information: %s" % e.strerror)
    if not name:
        return fail("ERROR: The service pack information names no service pack")
    print(name)
    return 0


def validate_sp_rpms(args):
    if len(args) != 1:
        return 2
    mount = args[0]
    try:
        _, counts, rpms = read_sp_info(mount)
    except OSError as e:
        return fail("ERROR: Cannot read the service pack information: %s" % e.strerror)
    errors = []
    found = {}
    for plane, rel in rpms:
        path = os.path.join(plane, rel)
        if plane not in PLANE_DIRS.values() or not inside(mount, path):
            errors.append("ERROR: Invalid package path %s in the service pack" % path)
        elif not os.path.isfile(os.path.join(mount, path)):
            errors.append("ERROR: Package %s of the service pack is missing" % path)
        found[plane] = found.get(plane, 0) + 1
    for plane, n in counts.items():
        if n != found.get(plane, 0):
            errors.append("ERROR: The service pack lists %d packages in %s, expected %d" %
                          (found.get(plane, 0), plane, n))
    if errors:
        return fail("\n".join(errors))
    print("Service pack packages are valid")
    return 0


def iso_files(iso):
    """The file paths of an ISO image (Rock Ridge names), or None."""
    try:
        out = subprocess.run(["isoinfo", "-R", "-f", "-i", iso], capture_output=True, text=True, check=False)
    except OSError:
        return None
    if out.returncode != 0:
        return None
    return [line.strip() for line in out.stdout.splitlines() if line.strip()]


def get_iso_rpms(args):
    if len(args) != 3 or args[2] not in PLANE_DIRS:
        return 2
    iso = args[1] if os.path.isabs(args[1]) else os.path.join(args[0], args[1])
    files = iso_files(iso)
    if files is None:
        return fail("ERROR: Cannot read the image %s" % iso)
    dirs = (PLANE_DIRS[args[2]], ISO_PLANE_DIRS[args[2]])
    names = []
    for path in files:
        rel = path.lstrip("/")
        if rel.endswith(".rpm") and any(rel.startswith(d + "/") or ("/" + d + "/") in rel for d in dirs):
            names.append(os.path.basename(rel))
    print(" ".join(sorted(set(names))))
    return 0


def check_iso_isgiso(args):
    if len(args) != 1:
        return 2
    files = iso_files(args[0])
    if files is None:
        return fail("ERROR: Cannot read the image %s" % args[0])
    print("1" if "/giso_info.txt" in files else NOT_GISO)
    return 0


def get_giso_rpm_path(args):
    if len(args) != 1:
        return 2
    try:
        with open(args[0], encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"\s*Layout:\s*(\d+)\s*$", line)
                if m:
                    print(m.group(1))
                    return 0
    except OSError as e:
        return fail("ERROR: Cannot read %s: %s" % (args[0], e.strerror))
    return fail("ERROR: No layout in %s" % args[0])


def obsoleted_names(pkg):
    """The names the installed package obsoletes (none when not installed)."""
    try:
        out = subprocess.run(["rpm", "-q", "--obsoletes", "--", pkg], capture_output=True, text=True,
                             check=False)
    except OSError:
        return set()
    if out.returncode != 0:
        return set()
    return {l.split()[0] for l in out.stdout.splitlines() if l.split() and l.split()[0] != "package"}


def rpm_name(pkg):
    """The rpm name of an installed package, else the name given."""
    try:
        out = subprocess.run(["rpm", "-q", "--qf", "%{NAME}\\n", "--", pkg], capture_output=True, text=True,
                             check=False)
    except OSError:
        return pkg
    lines = out.stdout.split()
    return lines[0] if out.returncode == 0 and lines else pkg


def superseded_by(pkgs):
    """For each package of the list, the other packages of the list it obsoletes."""
    names = [rpm_name(p) for p in pkgs]
    result = []
    for p in pkgs:
        gone = obsoleted_names(p)
        result.append([q for q, n in zip(pkgs, names) if q != p and n in gone])
    return result


def pkg_list(args):
    return [p for p in args[0].split(":") if p] if len(args) == 1 else None


# Superseded SMUs. An installed package supersedes the packages whose names
# it obsoletes; package lists are ':'-separated.
#   get_all_superseded_smus_count P1:P2:...  the number of (package, superseded
#                                            package) pairs of the list
#   get_all_superseded_smus P1:P2:...        per package in order its count,
#                                            then the packages it supersedes,
#                                            all ':'-separated
#   are_smus_superseded P1:P2:...            one character per package: 1 when
#                                            another package of the list
#                                            supersedes it, else 0
#   is_smu_superseded SMU                    TRUE when an installed package
#                                            supersedes the SMU, else FALSE
def get_all_superseded_smus_count(args):
    pkgs = pkg_list(args)
    if pkgs is None:
        return fail("usage: get_all_superseded_smus_count P1:P2:...")
    print(sum(len(s) for s in superseded_by(pkgs)))
    return 0


def get_all_superseded_smus(args):
    pkgs = pkg_list(args)
    if pkgs is None:
        return fail("usage: get_all_superseded_smus P1:P2:...")
    fields = []
    for sup in superseded_by(pkgs):
        fields += [str(len(sup))] + sup
    print(":".join(fields))
    return 0


def are_smus_superseded(args):
    pkgs = pkg_list(args)
    if pkgs is None:
        return fail("usage: are_smus_superseded P1:P2:...")
    gone = set()
    for sup in superseded_by(pkgs):
        gone.update(sup)
    print("".join("1" if p in gone else "0" for p in pkgs))
    return 0


def is_smu_superseded(args):
    if len(args) != 1:
        return fail("usage: is_smu_superseded SMU")
    name = rpm_name(args[0])
    try:
        out = subprocess.run(["rpm", "-qa", "--qf", "%{NAME}\\n"], capture_output=True, text=True, check=False)
        installed = out.stdout.split()
    except OSError:
        installed = []
    print("TRUE" if any(name in obsoleted_names(p) for p in installed) else "FALSE")
    return 0


# A node's show text. TEXT is the package text of "show install active" or
# "show install committed" (one package a line, the boot image's line
# followed by its version) or of "show install superseded" ("N is fully
# superseded by M" lines); the answer is ':'-separated, in line order.
#   parse_pkg_str TEXT                        the package of every line (the
#                                             boot image's name without its
#                                             version)
#   parse_sup_pkg TEXT superseded_pkg         the superseded package N of
#                                             every line
#   parse_sup_pkg TEXT superseded_by_pkg      the superseding package M
def parse_pkg_str(args):
    if len(args) != 1:
        return fail("usage: parse_pkg_str TEXT")
    names = []
    for line in args[0].splitlines():
        line = line.strip()
        if line.endswith("[Boot image]"):
            line = line.split()[0]
        if line:
            names.append(line)
    print(":".join(names))
    return 0


SUPERSEDED_LINE = re.compile(r"^\s*(\S+) is fully superseded by (\S+)\s*$")


def parse_sup_pkg(args):
    if len(args) != 2 or args[1] not in ("superseded_pkg", "superseded_by_pkg"):
        return fail("usage: parse_sup_pkg TEXT superseded_pkg|superseded_by_pkg")
    which = 1 if args[1] == "superseded_pkg" else 2
    names = [m.group(which) for m in map(SUPERSEDED_LINE.match, args[0].splitlines()) if m]
    print(":".join(names))
    return 0


# Add sources.
#   get_modified_path - WORD WORD OUT        reads the source of an install add
#                                            (from the descriptor named by
#                                            $SWD_SECRET_FD, else standard input)
#                                            and writes the source to use into
#                                            OUT (first line); the two words are
#                                            the command's last two words
def get_modified_path(args):
    if len(args) != 4 or args[0] != "-":
        return fail("usage: get_modified_path - WORD WORD OUT")
    fd = os.environ.get("SWD_SECRET_FD")
    try:
        if fd is not None:
            with os.fdopen(int(fd), "r", encoding="utf-8", errors="replace") as f:
                source = f.read()
        else:
            source = sys.stdin.read()
    except (OSError, ValueError):
        return fail("get_modified_path: cannot read the source")
    source = source.split("\n", 1)[0].strip()
    if not source:
        return fail("get_modified_path: empty source")
    out = args[3]
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0)
    with os.fdopen(os.open(out, flags, 0o600), "w", encoding="utf-8") as f:
        f.write(source + "\n")
    return 0


def invoke_optimised_add_distbn(args):
    if len(args) != 2:
        return fail("Error: usage: invoke_optimised_add_distbn STAGING SDR")
    staging, sdr = args
    parts = staging.split("/")
    if not staging.startswith("/") or "\0" in staging or ".." in parts or "." in parts:
        return fail("Error: invalid staging directory %s" % staging)
    if not SDR_NAME.fullmatch(sdr):
        return fail("Error: invalid SDR name %s" % sdr)
    directory = os.path.join(os.environ.get("SWDEPLOY_ROOT", "/"), staging.lstrip("/"))
    tool = shutil.which("tolv_simctl")
    if tool is None:
        return fail("Error: tolv_simctl not found")
    out = subprocess.run([tool, "deposit-staged", directory, sdr], capture_output=True, text=True, check=False)
    text = (out.stdout + out.stderr).strip()
    if out.returncode != 0:
        return fail(text if "Error" in text else "Error: %s" % text)
    return 0


# Operation logs and structured package lists.
PKG_NAME = re.compile(r"^([A-Za-z0-9_.+-]+)-([^-\s]+)-([^-\s]+)$")
PKG_WORD = re.compile(r"[A-Za-z0-9_.+-]+-[^-\s/]+-[^-\s/]+")


def log_lines(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        return None, "cannot read %s: %s" % (path, e.strerror)
    lines = []
    for line in text.splitlines():
        if line[:1] in ("I", "D", "C") and not line.startswith("De"):
            line = line[1:]
        lines.append(line)
    return lines, None


def pkg_base(word):
    word = os.path.basename(word)
    for suffix in (".rpm", ".x86_64", ".noarch"):
        if word.endswith(suffix):
            word = word[: -len(suffix)]
    return word


def get_activateid(args):
    if len(args) != 1:
        return fail("usage: get_activateid LOG")
    lines, err = log_lines(args[0])
    if lines is None:
        return fail(err)
    for line in lines:
        m = re.search(r"[Aa]ctivat\w* operation (?:id )?(\d+)", line)
        if m:
            print(m.group(1))
            return 0
    print("0")
    return 0


def get_status(args):
    if len(args) != 2:
        return fail("usage: get_status LOG ID")
    lines, err = log_lines(args[0])
    if lines is None:
        return fail(err)
    op = args[1]
    status = 0
    for line in lines:
        if re.search(r"Install operation %s finished successfully" % re.escape(op), line):
            status = 1
        elif re.search(r"Install operation %s (aborted|failed)" % re.escape(op), line):
            status = 2
    print(status)
    return 0


def get_error(args):
    if len(args) != 1:
        return fail("usage: get_error LOG")
    lines, err = log_lines(args[0])
    if lines is None:
        return fail(err)
    errors = [l.strip() for l in lines if re.search(r"ERROR|Error|error:|[Ff]ailed", l)]
    if errors:
        print("\n".join(errors))
    return 0


def get_input_pkgs(args):
    if len(args) != 1:
        return fail("usage: get_input_pkgs LOG")
    lines, err = log_lines(args[0])
    if lines is None:
        return fail(err)
    names = []
    for i, line in enumerate(lines):
        if re.search(r"Install operation \d+ started by", line):
            words = " ".join(lines[i + 1 : i + 2]).split()
            names = [pkg_base(w) for w in words if PKG_WORD.fullmatch(os.path.basename(w))]
            break
    print(":".join(names))
    return 0


def get_skipped_pkgs(args):
    if len(args) != 1:
        return fail("usage: get_skipped_pkgs LOG")
    lines, err = log_lines(args[0])
    if lines is None:
        return fail(err)
    names = []
    for line in lines:
        m = re.search(r"Skipping package (\S+)", line)
        if m:
            names.append(pkg_base(m.group(1)))
    print(":".join(names))
    return 0


SUPERSEDED_BY = re.compile(r"^\s*(\S+) is fully superseded by (\S+)\s*$")


def admin_yang_edm_data_parse(args):
    if len(args) not in (1, 2):
        return fail("usage: admin_yang_edm_data_parse TEXT [SUPERSEDED]")
    superseded = len(args) == 2 and args[1] == "1"
    out = []
    for line in args[0].splitlines():
        if superseded:
            m = SUPERSEDED_BY.match(line)
            if not m:
                continue
            line = m.group(1)
        line = line.strip()
        if line.endswith("[Boot image]"):
            line = line.split()[0]
        m = PKG_NAME.match(pkg_base(line)) if line and " " not in line else None
        if m:
            out.append("%s:%s:%s#" % m.groups())
    print("".join(out))
    return 0


COMMANDS = {
    "invoke_optimised_add_distbn": invoke_optimised_add_distbn,
    "get_modified_path": get_modified_path,
    "get_all_superseded_smus_count": get_all_superseded_smus_count,
    "get_all_superseded_smus": get_all_superseded_smus,
    "are_smus_superseded": are_smus_superseded,
    "parse_pkg_str": parse_pkg_str,
    "parse_sup_pkg": parse_sup_pkg,
    "is_smu_superseded": is_smu_superseded,
    "get_sp_name": get_sp_name,
    "get_sp_rpms_to_deactivate": get_sp_rpms_to_deactivate,
    "validate_sp_rpms": validate_sp_rpms,
    "get_iso_rpms": get_iso_rpms,
    "check_iso_isgiso": check_iso_isgiso,
    "get_giso_rpm_path": get_giso_rpm_path,
    "get_activateid": get_activateid,
    "get_status": get_status,
    "get_error": get_error,
    "get_input_pkgs": get_input_pkgs,
    "get_skipped_pkgs": get_skipped_pkgs,
    "admin_yang_edm_data_parse": admin_yang_edm_data_parse,
}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS:
        print("usage: swtasks.py {%s} ARGUMENTS..." % ",".join(sorted(COMMANDS)), file=sys.stderr)
        return 2
    return COMMANDS[argv[1]](argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
