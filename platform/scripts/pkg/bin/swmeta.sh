#!/bin/bash
# Stand-in of the metadata script "/pkg/bin/swmeta.sh": gathers compatibility
# metadata files into an output directory.
#
#   swmeta.sh LATEST_FILE DIR OUTDIR
#       copies the newest regular file of DIR (the installed software's
#       metadata, "/pkg/etc/compat-mdata/") into OUTDIR
#   swmeta.sh COMPAT_FILES_FRM_ISO ISO OUTDIR
#       copies the files of the image's "/compat-mdata/" directory into OUTDIR
#   swmeta.sh COMPAT_FILES_FRM_NON_ISO PKG OUTDIR
#       an RPM: the files it installs under "/pkg/etc/compat-mdata/"; a tar
#       bundle: its members under "compat-mdata/"; each into OUTDIR
#
# A source without metadata files copies nothing and succeeds. Exit status 0
# on success, 1 on failure, 2 for a usage error.
set -u

usage() {
    echo "usage: $0 LATEST_FILE DIR OUTDIR | COMPAT_FILES_FRM_ISO ISO OUTDIR | COMPAT_FILES_FRM_NON_ISO PKG OUTDIR" >&2
    exit 2
}

[ $# -eq 3 ] || usage
cmd="$1" src="$2" out="$3"
[ -d "$out" ] || { echo "output directory $out does not exist" >&2; exit 1; }

latest_file() {
    [ -d "$src" ] || { echo "no metadata directory $src" >&2; return 1; }
    local newest
    newest=$(find "$src" -maxdepth 1 -type f -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -n 1 | cut -d' ' -f2-)
    [ -n "$newest" ] || { echo "no metadata file in $src" >&2; return 1; }
    cp -p -- "$newest" "$out/" && echo "copied $(basename -- "$newest")"
}

from_iso() {
    [ -f "$src" ] || { echo "no image $src" >&2; return 1; }
    local tmp
    tmp=$(mktemp -d) || return 1
    xorriso -osirrox on -indev "$src" -extract /compat-mdata "$tmp/m" >/dev/null 2>&1
    if [ -d "$tmp/m" ]; then
        find "$tmp/m" -type f -exec cp -p -- {} "$out/" \;
        echo "copied $(find "$tmp/m" -type f | wc -l) file(s) from $(basename -- "$src")"
    fi
    rm -rf -- "$tmp"
}

from_package() {
    [ -f "$src" ] || { echo "no package $src" >&2; return 1; }
    src=$(readlink -f -- "$src")
    local tmp rc=0
    tmp=$(mktemp -d) || return 1
    case "$(file -b -- "$src")" in
    *RPM*)
        # The payload is read once and its selected members are checked
        # before cpio writes any: a link among them (x -> /elsewhere, then
        # x/file) or a device would let the package write outside the scratch
        # directory, so only plain files and directories with names below it
        # pass.
        local sel='./pkg/etc/compat-mdata/*' bad
        mkdir -- "$tmp/root" && rpm2cpio "$src" >"$tmp/payload" 2>/dev/null || true
        bad=$(cpio -itv --quiet "$sel" <"$tmp/payload" 2>/dev/null |
            awk '$1 !~ /^[-d]/ || ($1 ~ /^-/ && $2 != 1) || $0 ~ /(^|[ \/])\.\.(\/|$)/ { print; exit }')
        if [ -n "$bad" ]; then
            echo "refused $src: a metadata member is not a plain file or directory below its folder: $bad" >&2
            rc=1
        else
            (cd "$tmp/root" && cpio -idm --quiet --no-absolute-filenames "$sel" <"$tmp/payload" 2>/dev/null) || true
            [ -d "$tmp/root/pkg/etc/compat-mdata" ] &&
                find "$tmp/root/pkg/etc/compat-mdata" -type f -exec cp -p -- {} "$out/" \;
        fi
        ;;
    *tar*)
        tar -xf "$src" -C "$tmp" --wildcards 'compat-mdata/*' 2>/dev/null || true
        [ -d "$tmp/compat-mdata" ] && find "$tmp/compat-mdata" -type f -exec cp -p -- {} "$out/" \;
        ;;
    *)
        echo "unsupported package $src" >&2
        rc=1
        ;;
    esac
    rm -rf -- "$tmp"
    return $rc
}

case "$cmd" in
LATEST_FILE) latest_file ;;
COMPAT_FILES_FRM_ISO) from_iso ;;
COMPAT_FILES_FRM_NON_ISO) from_package ;;
*) usage ;;
esac
