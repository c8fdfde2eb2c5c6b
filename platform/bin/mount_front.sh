#!/bin/bash
# The platform's mount front, first on PATH as "mount". This kernel has no
# iso9660 file system, so a loop mount of an ISO image ("mount -o loop IMAGE
# DIR") is made with FUSE (fuseiso); every other mount goes to the real mount.
# Images are mounted read-only by nature; fuseiso keeps no table in $HOME (-n).

real_mount() {
    for m in /usr/bin/mount /bin/mount; do
        if [ -x "$m" ]; then exec "$m" "$@"; fi
    done
    echo "mount: the system's mount is missing" >&2
    exit 1
}

loop=0
opts=()
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        -o)
            [ $# -ge 2 ] || real_mount "${opts[@]}" "$@"
            case ",$2," in *,loop,*) loop=1 ;; esac
            opts+=("$1" "$2")
            shift 2
            continue
            ;;
        -o*)
            case ",${1#-o}," in *,loop,*) loop=1 ;; esac
            opts+=("$1")
            ;;
        --)
            shift
            args+=("$@")
            break
            ;;
        -*)
            opts+=("$1")
            ;;
        *)
            args+=("$1")
            ;;
    esac
    shift
done

if [ "$loop" = 1 ] && [ ${#args[@]} -eq 2 ] && [ -f "${args[0]}" ]; then
    image="${args[0]}"
    dir="${args[1]}"
    if [ ! -d "$dir" ]; then
        echo "mount: $dir: mount point does not exist." >&2
        exit 32
    fi
    if ! out=$(fuseiso -n -- "$image" "$dir" 2>&1 </dev/null); then
        [ -n "$out" ] && echo "$out" >&2
        echo "mount: $dir: failed to mount $image." >&2
        exit 32
    fi
    exit 0
fi

real_mount "${opts[@]}" "${args[@]}"
