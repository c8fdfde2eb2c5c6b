#!/bin/bash
# The platform's umount front, first on PATH as "umount": a directory on
# which the mount front mounted an image with FUSE is released with
# "fusermount -u"; everything else goes to the real umount.

real_umount() {
    for m in /usr/bin/umount /bin/umount; do
        if [ -x "$m" ]; then exec "$m" "$@"; fi
    done
    echo "umount: the system's umount is missing" >&2
    exit 1
}

target=""
for a in "$@"; do
    case "$a" in
        -*) ;;
        *) target="$a" ;;
    esac
done

if [ -n "$target" ] && [ -d "$target" ]; then
    canon=$(realpath -e -- "$target" 2>/dev/null)
    if [ -n "$canon" ] && [ "$(findmnt -n -o FSTYPE --mountpoint "$canon" 2>/dev/null | tail -n 1)" = "fuse.fuseiso" ]; then
        if command -v fusermount >/dev/null 2>&1; then
            exec fusermount -u -- "$canon"
        fi
        exec fusermount3 -u -- "$canon"
    fi
fi

real_umount "$@"
