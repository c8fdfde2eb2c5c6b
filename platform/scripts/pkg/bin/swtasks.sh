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
