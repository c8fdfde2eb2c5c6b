#!/bin/bash
# Stand-in of the install script "/pkg/bin/swtasks.sh". Callers source it and
# then call one function with its arguments:
#   source /pkg/bin/swtasks.sh; <function> <arguments>
# Paths the functions form themselves lie under the node root $SWDEPLOY_ROOT
# (default "/"). Each function returns 0 on success.

swtasks_root() {
    local r="${SWDEPLOY_ROOT:-/}"
    echo "${r%/}"
}

# clear_install_logs DIR: removes the older operation logs of DIR, keeping the
# 100 newest "*.log" files.
clear_install_logs() {
    local dir="$1"
    [ -n "$dir" ] && [ -d "$dir" ] || return 1
    ls -1t -- "$dir" 2>/dev/null | grep '\.log$' | tail -n +101 | while IFS= read -r f; do
        rm -f -- "$dir/$f"
    done
    return 0
}

# install_verify_disk: succeeds when the second disk is mounted
# (<root>/misc/disk1 exists).
install_verify_disk() {
    [ -d "$(swtasks_root)/misc/disk1" ]
}

# Copies SRC to DST (a path under this node's root) on every node of a plane.
# The roots of the simulated router's nodes are listed, ':'-separated, in
# $SWDEPLOY_NODE_ROOTS; without it the router is this node alone, which
# already holds the file.
swtasks_copy_to_nodes() {
    local src="$1" dst="$2" root rel other
    [ -f "$src" ] || return 1
    root="$(swtasks_root)"
    rel="${dst#"$root"}"
    [ -n "$SWDEPLOY_NODE_ROOTS" ] || return 0
    local IFS=':'
    for other in $SWDEPLOY_NODE_ROOTS; do
        other="${other%/}"
        [ -n "$other" ] && [ "$other" != "$root" ] || continue
        mkdir -p -- "$other$(dirname -- "$rel")" && cp -p -- "$src" "$other$rel" || return 1
    done
    return 0
}

# cp_all_tol SRC DST: to every administration-plane node.
cp_all_tol() { swtasks_copy_to_nodes "$1" "$2"; }

# cp_all_zorv SRC DST: to every router-plane node.
cp_all_zorv() { swtasks_copy_to_nodes "$1" "$2"; }

# compute_changed_and_deleted_files SNAP1 SNAP2 DIR CHANGED DELETED: compares
# two snapshots of DIR (first line the time in seconds, then "./path" lines).
# CHANGED receives the files of SNAP2 that SNAP1 lacks or that were modified
# after SNAP1 was taken; DELETED the files of SNAP1 that SNAP2 lacks.
compute_changed_and_deleted_files() {
    local s1="$1" s2="$2" dir="$3" changed="$4" deleted="$5" t1 f
    [ -f "$s1" ] && [ -f "$s2" ] || return 1
    t1="$(head -n 1 -- "$s1")"
    comm -23 <(tail -n +2 -- "$s1" | sort -u) <(tail -n +2 -- "$s2" | sort -u) > "$deleted" || return 1
    : > "$changed" || return 1
    tail -n +2 -- "$s2" | sort -u | while IFS= read -r f; do
        if ! grep -qxF -- "$f" <(tail -n +2 -- "$s1"); then
            echo "$f"
        elif [ -n "$dir" ] && [ -e "$dir/$f" ] && [ "$(stat -c %Y -- "$dir/$f")" -ge "$t1" ]; then
            echo "$f"
        fi
    done >> "$changed"
}

# extract_tar TARBALL DEST: unpacks the tarball into DEST. Prints "Success",
# or "Failed" when it cannot.
extract_tar() {
    local tarball="$1" dest="$2"
    if [ -f "$tarball" ] && [ -d "$dest" ] && tar -xf "$tarball" -C "$dest" >/dev/null 2>&1; then
        echo "Success"
        return 0
    fi
    echo "Failed"
    return 1
}

# validate_iso IMAGE: checks that IMAGE is a readable ISO image and, when its
# "iso_info.txt" carries an "Initrd" line with an MD5 sum, that the image's
# "boot/initrd.img" has that sum. Images without the line (older ones) pass.
validate_iso() {
    local iso="$1" line want have
    [ -f "$iso" ] || { echo "validate_iso: $iso: no such image"; return 1; }
    isoinfo -d -i "$iso" >/dev/null 2>&1 || { echo "validate_iso: $iso is not an ISO image"; return 1; }
    line=$(isoinfo -i "$iso" -x '/ISO_INFO.TXT;1' 2>/dev/null | grep -m 1 Initrd)
    [ -n "$line" ] || return 0
    want=$(printf '%s\n' "$line" | grep -o -m 1 -E '[0-9a-fA-F]{32}' | head -n 1)
    [ -n "$want" ] || { echo "validate_iso: no initrd checksum in: $line"; return 1; }
    have=$(isoinfo -i "$iso" -x '/BOOT/INITRD.IMG;1' 2>/dev/null | md5sum | cut -d' ' -f1)
    if [ "${have,,}" != "${want,,}" ]; then
        echo "validate_iso: the md5sum of the initrd of $iso is $have, expected $want"
        return 1
    fi
    return 0
}

# umount_staging_loc STORAGE_ROOT AREA: before AREA becomes a bind mount of a
# directory of STORAGE_ROOT, releases what an earlier staging location left
# mounted below AREA (deepest first). AREA itself stays as it is.
umount_staging_loc() {
    local area="${2%/}" m
    [ -n "$area" ] && [ -d "$area" ] || return 0
    area=$(realpath -e -- "$area") || return 0
    findmnt -rn -o TARGET 2>/dev/null | awk -v a="$area/" 'index($0, a) == 1' | sort -r | while IFS= read -r m; do
        umount "$m" 2>/dev/null
    done
    return 0
}

# unmount_deleted_files: releases the mounts under the node root whose source
# file or directory was deleted while mounted (deepest first), as left behind
# by a daemon that ended in the middle of an operation.
unmount_deleted_files() {
    local root m
    root=$(swtasks_root)
    findmnt -rn -o TARGET,SOURCE 2>/dev/null | awk -v r="$root/" '$2 ~ /\(deleted\)$/ && index($1, r) == 1 { print $1 }' |
        sort -r | while IFS= read -r m; do
        umount "$m" 2>/dev/null
    done
    return 0
}

# Service packs. An SP is named "<platform>-sp<number>-..."; its information
# file lists its RPMs as "Packagepath: <plane dir>/<file>.rpm" lines.

# is_file_name_sp NAME: succeeds when the base name of NAME has the SP form.
is_file_name_sp() {
    local base="${1##*/}"
    [[ "$base" =~ ^[[:alnum:]]+-sp[[:digit:]]+- ]]
}

# get_sp_rpms_from_input SPDIR WORD PKG...: SPDIR holds one information file
# per service pack, named after it. Fails, naming them, when some PKG is an
# RPM of a service pack (its name, with or without architecture and ".rpm"),
# since such packages may only be WORD (added, activated, ...) with their SP.
get_sp_rpms_from_input() {
    local dir="$1" word="$2" found="" f line rpm pkg p
    shift 2
    [ -d "$dir" ] || return 0
    for f in "$dir"/*; do
        [ -f "$f" ] || continue
        while IFS= read -r line || [ -n "$line" ]; do
            [[ "$line" =~ ^Packagepath:[[:space:]]+(.*)$ ]] || continue
            rpm="${BASH_REMATCH[1]##*/}"
            rpm="${rpm%.rpm}"
            for pkg in "$@"; do
                p="${pkg##*/}"
                p="${p%.rpm}"
                if [ "$rpm" = "$p" ] || [ "${rpm#"$p".}" != "$rpm" ]; then
                    found+=" $pkg (${f##*/})"
                fi
            done
        done < "$f"
    done
    if [ -n "$found" ]; then
        echo "ERROR! Packages that belong to a service pack cannot be $word on their own:$found"
        return 1
    fi
    return 0
}

# check_base_rpms_for_smu SMU "RPM...": prints the base package of the SMU
# found among the RPMs (the same name with a version ending in ".0") and
# succeeds, or fails when there is none.
check_base_rpms_for_smu() {
    local smu="${1##*/}" list="$2" name cand cname cver
    swtasks_rpm_name_version "${smu%.rpm}" || return 1
    name="$SWTASKS_NAME"
    for cand in $list; do
        swtasks_rpm_name_version "${cand%.rpm}" || continue
        cname="$SWTASKS_NAME"
        cver="$SWTASKS_VERSION"
        if [ "$cname" = "$name" ] && [ "${#cver}" -gt 2 ] && [ "${cver%.0}" != "$cver" ]; then
            echo "$cand"
            return 0
        fi
    done
    return 1
}

# get_dependent_smus_from_sp_rpms PKG RPM...: prints, one a line, the RPMs
# (each its own word) that are SMUs of the package PKG: the same name and a
# version other than PKG's that does not end in ".0". Fails when there is
# none.
get_dependent_smus_from_sp_rpms() {
    local pkg="$1" name ver cand found=1
    shift
    swtasks_rpm_name_version "${pkg%.rpm}" || return 1
    name="$SWTASKS_NAME"
    ver="$SWTASKS_VERSION"
    for cand in "$@"; do
        swtasks_rpm_name_version "${cand%.rpm}" || continue
        if [ "$SWTASKS_NAME" = "$name" ] && [ "$SWTASKS_VERSION" != "$ver" ] &&
            [ "${SWTASKS_VERSION%.0}" = "$SWTASKS_VERSION" ]; then
            printf '%s\n' "$cand"
            found=0
        fi
    done
    return $found
}

# Sets SWTASKS_NAME and SWTASKS_VERSION from an RPM name
# <name>-<version>-<release>...: the name may hold hyphens, the version and
# release may not.
swtasks_rpm_name_version() {
    [[ "$1" =~ ^(.+)-([^-]+)-([^-]+)$ ]] || return 1
    SWTASKS_NAME="${BASH_REMATCH[1]}"
    SWTASKS_VERSION="${BASH_REMATCH[2]}"
}

# The value of KEY in the [router] section of the simulated router's
# configuration file ($SWDEPLOY_ROUTER_CONF); empty without one.
swtasks_router_conf_value() {
    local conf="${SWDEPLOY_ROUTER_CONF:-}"
    [ -n "$conf" ] && [ -f "$conf" ] || return 0
    awk -v want="$1" '
        { sub(/#.*/, "") }
        /^[[:space:]]*\[/ { sec = $0; gsub(/[][[:space:]]/, "", sec); next }
        sec == "router" && index($0, "=") > 0 {
            k = substr($0, 1, index($0, "=") - 1); v = substr($0, index($0, "=") + 1)
            gsub(/^[[:space:]]+|[[:space:]]+$/, "", k); gsub(/^[[:space:]]+|[[:space:]]+$/, "", v)
            if (k == want) val = v
        }
        END { if (val != "") print val }' "$conf"
}

# verify_signature RPM: checks the package's digests and, when the router
# configuration names a signing key ("signing_key = <armoured public key
# file>" in its [router] section), that the package carries a signature made
# with that key. Prints "Passed", or "Failed" when a check fails.
verify_signature() {
    local rpm="$1" key db out rc=1
    if [ ! -f "$rpm" ]; then
        echo "Failed"
        return 1
    fi
    key=$(swtasks_router_conf_value signing_key)
    db=$(mktemp -d "${TMPDIR:-/tmp}/swtasks.keys.XXXXXX") || { echo "Failed"; return 1; }
    if [ -n "$key" ]; then
        if rpmkeys --dbpath "$db" --import "$key" >/dev/null 2>&1; then
            out=$(LC_ALL=C rpmkeys --dbpath "$db" -K -- "$rpm" 2>&1)
            rc=$?
            # An unsigned package passes the digests only: it needs the key's
            # signature as well.
            [ "$rc" = 0 ] && [[ "$out" == *"digests signatures OK"* ]] || rc=1
        fi
    else
        out=$(LC_ALL=C rpmkeys --dbpath "$db" -K --nosignature -- "$rpm" 2>&1)
        rc=$?
        [ "$rc" = 0 ] && [[ "$out" == *"digests OK"* ]] || rc=1
    fi
    rm -rf -- "$db"
    if [ "$rc" = 0 ]; then
        echo "Passed"
        return 0
    fi
    echo "Failed"
    return 1
}

# Superseded SMUs. An installed package supersedes the packages whose names
# it obsoletes (its rpm obsoletes, in the node root's database); a package
# not installed is known by the name given.
swtasks_obsoleted_names() {
    rpm -q --obsoletes -- "$1" 2>/dev/null | awk 'NF && $1 != "package" { print $1 }'
}

swtasks_pkg_name() {
    local n
    if n=$(rpm -q --qf '%{NAME}\n' -- "$1" 2>/dev/null) && [ -n "$n" ]; then
        echo "${n%%$'\n'*}"
    else
        echo "$1"
    fi
}

# inst_check_smu_superseded SMU: prints TRUE when an installed package
# obsoletes the SMU, else FALSE.
inst_check_smu_superseded() {
    local name p
    name=$(swtasks_pkg_name "$1")
    while IFS= read -r p; do
        if swtasks_obsoleted_names "$p" | grep -qxF -- "$name"; then
            echo "TRUE"
            return 0
        fi
    done < <(rpm -qa --qf '%{NAME}\n' 2>/dev/null)
    echo "FALSE"
}

# inst_get_superseded_info PKG: prints the defect ids of the SMUs that PKG
# obsoletes, each followed by a blank.
inst_get_superseded_info() {
    swtasks_obsoleted_names "$1" | grep -o 'DFX[a-z][a-z][0-9]\{5\}' | tr '\n' ' '
}

# inst_get_sup_display PKG ID: prints the name of the SMU with the defect id
# ID that PKG obsoletes.
inst_get_sup_display() {
    swtasks_obsoleted_names "$1" | grep -F -- "$2" | head -n 1
}

# inst_superseded_validate_cache: these stand-ins keep no superseded-data
# cache, so it is always valid.
inst_superseded_validate_cache() {
    return 0
}

# inst_get_obsoletes_from_rpm RPM SMUS_ONLY WITH_VERSIONS OUT: writes the
# names that RPM (a package file, else an installed package) obsoletes into
# OUT, one a line: only SMUs (names holding "DFX") when SMUS_ONLY is TRUE,
# as "name = version" when WITH_VERSIONS is TRUE.
inst_get_obsoletes_from_rpm() {
    local rpm="$1" smus="$2" versions="$3" out="$4" q=(-q)
    [ -n "$out" ] || return 1
    [ -f "$rpm" ] && q=(-qp)
    rpm "${q[@]}" --obsoletes -- "$rpm" 2>/dev/null | awk -v v="$versions" -v s="$smus" '
        NF == 0 || $1 == "package" { next }
        s == "TRUE" && $1 !~ /DFX/ { next }
        { print (v == "TRUE" ? $0 : $1) }' > "$out"
}

# Service packs kept by the node: one information file per SP, named after
# it, in <root>/misc/disk1/tftpboot/ (symbolic links there lead to SP images).
swtasks_sp_dir() {
    echo "$(swtasks_root)/misc/disk1/tftpboot"
}

# swtasks_sp_rpms FILE: the RPM base names (without ".rpm") an SP lists.
swtasks_sp_rpms() {
    sed -n 's/^Packagepath:[[:space:]]*//p' -- "$1" | while IFS= read -r p; do
        p="${p##*/}"
        echo "${p%.rpm}"
    done
}

# verify_sp_symlinks: prints the first symbolic link of the SP directory
# whose target is missing and fails; succeeds when every target exists.
verify_sp_symlinks() {
    local dir l
    dir=$(swtasks_sp_dir)
    [ -d "$dir" ] || return 0
    while IFS= read -r l; do
        if [ ! -e "$l" ]; then
            echo "$l"
            return 1
        fi
    done < <(find "$dir" -maxdepth 1 -type l)
    return 0
}

# verify_sp_rpms: every RPM an SP lists must be in the repository
# <root>/install_repo/. Prints the first missing RPM (or the SP whose list
# cannot be read) and fails.
verify_sp_rpms() {
    local dir repo f r
    dir=$(swtasks_sp_dir)
    repo="$(swtasks_root)/install_repo"
    [ -d "$dir" ] || return 0
    for f in "$dir"/*; do
        [ -f "$f" ] && [ ! -L "$f" ] || continue
        is_file_name_sp "$f" || continue
        if [ ! -r "$f" ]; then
            echo "${f##*/}"
            return 1
        fi
        while IFS= read -r r; do
            if [ -z "$(find "$repo" -name "$r.rpm" -print -quit 2>/dev/null)" ]; then
                echo "$r"
                return 1
            fi
        done < <(swtasks_sp_rpms "$f")
    done
    return 0
}

# get_sp_name_if_sp_rpm RPM: prints the name of the SP that lists RPM, or
# nothing.
get_sp_name_if_sp_rpm() {
    local dir f want="${1##*/}"
    want="${want%.rpm}"
    dir=$(swtasks_sp_dir)
    [ -d "$dir" ] || return 0
    for f in "$dir"/*; do
        [ -f "$f" ] && [ ! -L "$f" ] || continue
        is_file_name_sp "$f" || continue
        if swtasks_sp_rpms "$f" | grep -qxF -- "$want"; then
            echo "${f##*/}"
            return 0
        fi
    done
    return 0
}

# swtasks_replace TMP FILE: puts the written temporary file TMP (beside FILE)
# in FILE's place so that a power cut leaves the old file or the new one
# whole: TMP takes FILE's mode, its data reaches the disk, it is renamed over
# FILE, then the folder is flushed.
swtasks_replace() {
    chmod --reference="$2" -- "$1" 2>/dev/null
    sync -- "$1" && mv -f -- "$1" "$2" && sync -- "$(dirname -- "$2")"
}

# filter_sp_rpms_in_addid_file DIR FILE: an SP being added lies in DIR (an
# information file whose name holds "-sp"); the lines of the add-id file FILE
# ("<package> <number>") that name one of its RPMs (with or without
# architecture) are removed. FILE is replaced whole.
filter_sp_rpms_in_addid_file() {
    local dir="$1" file="$2" f line rpm pkg tmp keep
    local -a rpms=()
    [ -f "$file" ] || return 1
    for f in "$dir"/*-sp*; do
        [ -f "$f" ] || continue
        while IFS= read -r line || [ -n "$line" ]; do
            [[ "$line" =~ ^Packagepath:[[:space:]]+(.*)$ ]] || continue
            rpm="${BASH_REMATCH[1]##*/}"
            rpms+=("${rpm%.rpm}")
        done < "$f"
    done
    tmp=$(mktemp "$file.XXXXXX") || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        pkg="${line%% *}"
        keep=1
        for rpm in "${rpms[@]}"; do
            if [ "$pkg" = "$rpm" ] || [ "${rpm#"$pkg".}" != "$rpm" ]; then
                keep=0
            fi
        done
        [ "$keep" = 1 ] && printf '%s\n' "$line"
    done < "$file" > "$tmp"
    swtasks_replace "$tmp" "$file" || { rm -f -- "$tmp"; return 1; }
}

# modify_prep_chkpt TYPE FILE: rewrites the restart type of the prepare
# checkpoint FILE (the value of its third line, "<key> <restart type>") to
# TYPE; the file is replaced whole.
modify_prep_chkpt() {
    local type="$1" file="$2" tmp
    [[ "$type" =~ ^[0-9]+$ ]] && [ -f "$file" ] && [ ! -L "$file" ] || return 1
    tmp=$(mktemp "$file.XXXXXX") || return 1
    if awk -v t="$type" 'NR == 3 { print $1 " " t; next } { print }' "$file" > "$tmp" && swtasks_replace "$tmp" "$file"; then
        return 0
    fi
    rm -f -- "$tmp"
    return 1
}

# find_obsolete P1 P2: prints "Obsoletes the other pkg" when package P1
# obsoletes P2, that is when P1's rpm obsoletes name P2 itself or P2's
# package name. Each of P1 and P2 is a package file of the plane's repository
# (<root>/misc/disk1/tolvaran/repo/P[.rpm]) or else an installed package.
find_obsolete() {
    local p1="$1" p2="$2" repo f q=() name=
    [ -n "$p1" ] && [ -n "$p2" ] || return 1
    repo="$(swtasks_root)/misc/disk1/tolvaran/repo"
    for f in "$repo/$p1" "$repo/$p1.rpm"; do
        if [ -f "$f" ]; then
            q=(-qp "$f")
            break
        fi
    done
    [ ${#q[@]} -gt 0 ] || q=(-q "$p1")
    for f in "$repo/$p2" "$repo/$p2.rpm"; do
        if [ -f "$f" ]; then
            name=$(rpm -qp --qf '%{NAME}' -- "$f" 2>/dev/null)
            break
        fi
    done
    [ -n "$name" ] || name=$(swtasks_pkg_name "$p2")
    if rpm "${q[@]}" --obsoletes 2>/dev/null | awk 'NF && $1 != "package" { print $1 }' |
        grep -qxF -e "$p2" -e "$name"; then
        echo "Obsoletes the other pkg"
    else
        echo "Does not obsolete the other pkg"
    fi
    return 0
}

# Free space of a directory, one record per node: "<node>:<address>:<use
# percent>:<available KB>", records joined by "#". This simulation's node is
# $SWDEPLOY_NODE (default "0/RP0/VM0"), its address the one the router
# configuration gives it (127.0.0.1 without one); the directory is looked up
# under the node root (its nearest existing parent when it is missing).
swtasks_node_address() {
    local conf="${SWDEPLOY_ROUTER_CONF:-}"
    if [ -z "$conf" ] || [ ! -f "$conf" ]; then
        echo "127.0.0.1"
        return 0
    fi
    awk -v want="$1" '
        { sub(/#.*/, "") }
        /^[[:space:]]*\[/ {
            sec = $0; gsub(/^[[:space:]]*\[|\][[:space:]]*$/, "", sec); next
        }
        index($0, "=") > 0 {
            k = substr($0, 1, index($0, "=") - 1); v = substr($0, index($0, "=") + 1)
            gsub(/^[[:space:]]+|[[:space:]]+$/, "", k); gsub(/^[[:space:]]+|[[:space:]]+$/, "", v)
            if (sec == "router" && k == "number") num = v
            if (sec == "node " want) node[k] = v
        }
        END {
            if ("address" in node) { print node["address"]; exit }
            if (!("slot" in node)) { print "127.0.0.1"; exit }
            printf "127.%d.%d.%d\n", num, node["rack"] * 32 + node["slot"], node["instance"] * 16 + node["vm"] + 1
        }' "$conf"
}

swtasks_dir_usage() {
    local dir="$1" root path name line
    [ -n "$dir" ] || return 1
    root=$(swtasks_root)
    path="$root/${dir#/}"
    while [ ! -e "$path" ] && [ "$path" != "$root" ] && [ "$path" != "/" ]; do
        path=$(dirname -- "$path")
    done
    line=$(df -Pk -- "${path:-/}" 2>/dev/null | tail -n 1)
    [ -n "$line" ] || return 1
    name="${SWDEPLOY_NODE:-0/RP0/VM0}"
    printf '%s:%s:%s\n' "$name" "$(swtasks_node_address "$name")" \
        "$(printf '%s\n' "$line" | awk '{ p = $5; sub(/%/, "", p); print p ":" $4 }')"
}

# zorv_dir_usage_in_pcent DIR: the free-space records of DIR on the router's
# nodes.
zorv_dir_usage_in_pcent() { swtasks_dir_usage "$1"; }

# tol_dir_usage_in_pcent DIR: the same on the administration plane's nodes.
tol_dir_usage_in_pcent() { swtasks_dir_usage "$1"; }

# Service packs among the files an add staged in DIR: SP files themselves and
# SPs inside tar files.
swtasks_is_tar() {
    case "$1" in
    *.tar | *.tar.gz | *.tgz) return 0 ;;
    esac
    return 1
}

# Prints the SP base names in the tar files of DIR, one a line.
swtasks_sps_in_tars() {
    local f m
    for f in "$1"/*; do
        [ -f "$f" ] && swtasks_is_tar "$f" || continue
        tar -tf "$f" 2>/dev/null | while IFS= read -r m; do
            is_file_name_sp "$m" && echo "${m##*/}"
        done
    done
}

# are_multiple_sps_specified DIR: fails, naming them, when DIR holds more
# than one service pack.
are_multiple_sps_specified() {
    local dir="$1" f
    local -a sps=()
    [ -d "$dir" ] || return 1
    for f in "$dir"/*; do
        [ -f "$f" ] || continue
        swtasks_is_tar "$f" && continue
        is_file_name_sp "$f" && sps+=("${f##*/}")
    done
    while IFS= read -r f; do
        [ -n "$f" ] && sps+=("$f")
    done < <(swtasks_sps_in_tars "$dir")
    if [ ${#sps[@]} -gt 1 ]; then
        echo "Service packs found: ${sps[*]}"
        return 1
    fi
    return 0
}

# is_sp_specified_in_tar DIR: prints True when a tar file of DIR holds a
# service pack, else False.
is_sp_specified_in_tar() {
    [ -d "$1" ] || return 1
    if [ -n "$(swtasks_sps_in_tars "$1" | head -n 1)" ]; then
        echo "True"
    else
        echo "False"
    fi
}

# get_sp_name_from_tar DIR: prints the name of the service pack in the tar
# files of DIR (its file name without ".iso"); nothing when there is none.
get_sp_name_from_tar() {
    local sp
    [ -d "$1" ] || return 1
    sp=$(swtasks_sps_in_tars "$1" | head -n 1)
    [ -z "$sp" ] || echo "${sp%.iso}"
}

# add_id_dir_has_sp: prints the name of the service pack recorded in the
# add-id directory, or False when it holds none.
add_id_dir_has_sp() {
    local dir f
    dir="$(swtasks_root)/var/log/install/instdb/add_ids"
    for f in "$dir"/*; do
        [ -e "$f" ] || continue
        if is_file_name_sp "$f"; then
            echo "${f##*/}"
            return 0
        fi
    done
    echo "False"
}
