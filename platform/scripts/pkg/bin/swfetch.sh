#!/bin/bash
# Stand-in of the download script "/pkg/bin/swfetch.sh": fetches one file of
# a remote source by sftp or ftp into a local directory.
#
#   swfetch.sh USER PASSWORD SERVER REMOTE_PATH DEST_DIR sftp|ftp PLANE [PWD_FILE [REPORT]]
#
# PASSWORD "XXXXXX" means that the password is not on the command line: the
# caller hands it over on the inherited descriptor named by SWD_SECRET_FD,
# which is read to its end (one final line end dropped). With PWD_FILE (not
# "-") that descriptor carries instead the pass phrase of PWD_FILE, which
# holds the password in the shell-quoted form of the caller ("'" written as
# "'\''") followed by a line end, enciphered as "openssl enc -aes-256-cbc -a"
# writes it. The password reaches curl in its configuration on standard
# input, never on a command line, and is masked in what curl says. Messages
# go to REPORT, by default <node root>/tmp/sftp_copy_output.txt.
# Exit status 0 when the file arrived, 1 on failure, 2 for a usage error.
set -u

root=${SWDEPLOY_ROOT:-/}
root=${root%/}
report="$root/tmp/sftp_copy_output.txt"
[ $# -ge 9 ] && [ -n "$9" ] && report=$9

fail() {
    printf '%s\n' "$1" >>"$report"
    exit "${2:-1}"
}

: >"$report" 2>/dev/null || report=/dev/null
[ $# -ge 7 ] && [ $# -le 9 ] ||
    fail "usage: swfetch.sh USER PASSWORD SERVER REMOTE_PATH DEST_DIR sftp|ftp PLANE [PWD_FILE [REPORT]]" 2
user=$1 pass=$2 server=$3 remote=$4 dest=$5 proto=$6 pwd_file=${8:--}
case "$proto" in
sftp | ftp) ;;
*) fail "unknown protocol $proto" 2 ;;
esac
[ -d "$dest" ] || fail "destination directory $dest does not exist"

if [ "$pass" = XXXXXX ]; then
    [ -n "${SWD_SECRET_FD:-}" ] || fail "no password was handed over"
    if [ "$pwd_file" != - ]; then
        [ -f "$pwd_file" ] || fail "password file $pwd_file does not exist"
        # openssl reads the pass phrase from the descriptor, the result keeps
        # its final line end behind a marker that $( ) cannot strip.
        pass=$(openssl enc -d -aes-256-cbc -md sha256 -a -in "$pwd_file" -pass "fd:$SWD_SECRET_FD" 2>/dev/null &&
            echo x) || fail "cannot decipher the password"
        exec {SWD_SECRET_FD}<&-
        pass=${pass%x}
        pass=${pass%$'\n'}
        pass=${pass//"'\\''"/"'"}
    else
        # read stops at the end of the descriptor (status 1 there).
        IFS= read -r -d '' pass <&"$SWD_SECRET_FD" || true
        exec {SWD_SECRET_FD}<&-
        pass=${pass%$'\n'}
    fi
fi

file=${remote##*/}
[ -n "$file" ] || fail "no file name in $remote"
case "$remote" in
/*) url="$proto://$server$remote" ;;
*) url="$proto://$server/$remote" ;;
esac

# curl's configuration quotes strings with '"' and escapes with '\'.
conf_quote() {
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    printf '"%s"' "$s"
}

# printf is a builtin: the credentials go through the pipe only. What curl
# says goes to the report with the password masked.
conf_pass=$(conf_quote "$pass")
conf_pass=${conf_pass:1:${#conf_pass}-2}
if err=$(printf 'user = %s\nurl = %s\noutput = %s\n' "$(conf_quote "$user:$pass")" "$(conf_quote "$url")" \
    "$(conf_quote "$dest/$file")" | curl --silent --show-error --fail --config - 2>&1 >/dev/null); then
    ok=1
else
    ok=0
fi
if [ -n "$pass" ]; then
    err=${err//"$conf_pass"/XXXXXX}
    err=${err//"$pass"/XXXXXX}
fi
[ -z "$err" ] || printf '%s\n' "$err" >>"$report"
if [ "$ok" != 1 ]; then
    rm -f -- "$dest/$file"
    fail "Failed to download $url"
fi
[ -r "$dest/$file" ] || fail "Failed to download $url"
printf 'Downloaded %s\n' "$url" >>"$report"
exit 0
