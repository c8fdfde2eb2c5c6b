#!/usr/bin/env bash
# Package distribution on loopback: one lead (pkgdist_lead_proc) sends a large
# file and a set of small files to 1, 4 and 8 receivers (pkgdist_rx_proc, each
# with its own 127.R.<slot>.1 address and its own location directory). In the
# same run the same sets go out with uftp/uftpd and with a raw multicast
# blaster (pkgdist_blast: the bytes as fast as the socket takes them, to
# receivers that only count them). Prints wall times, MB/s and the ratios
# ours/uftp and ours/raw, once per batch size given.
#
#   bench/pkgdist_bench.sh [-b <batch size>]... [-n "<receiver counts>"]
#                          [-l <large MiB>] [-s <small files>] [-k]
#
#   -b  the router's pkgdist_batch_size for our lead (repeatable; default 30,
#       the lead's own default: 30 packets per 3 ms)
#   -n  receiver counts (default "1 4 8")
#   -l  size of the large file in MiB (default 1024; 0 leaves it out)
#   -s  number of 1 MiB files (default 200; 0 leaves them out)
#   -k  keep the work directory
#
# BUILD_DIR names the build (default build-rel; see bench/README.md), WORK_DIR
# the directory for the files (default a new one under /var/tmp). The run
# happens in a network namespace of its own, whose loopback has multicast on
# (uftpd joins groups only on multicast interfaces), so it touches nothing
# outside. uftpd gets SO_REUSEADDR through a preloaded shim so that several
# daemons share one port on one host, as our receivers do.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-rel}
bin=$build/bin

if [ -z "${PKGDIST_BENCH_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec "${ns[@]}" env PKGDIST_BENCH_NETNS=1 "$0" "$@"
fi

batches=() counts="1 4 8" large_mib=1024 small=200 keep=0
while getopts "b:n:l:s:k" o; do
  case $o in
    b) batches+=("$OPTARG") ;;
    n) counts=$OPTARG ;;
    l) large_mib=$OPTARG ;;
    s) small=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
[ ${#batches[@]} -gt 0 ] || batches=(30)

for p in pkgdist_lead_proc pkgdist_rx_proc pkgdist_blast; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p: build the benchmark first (bench/README.md)" >&2; exit 1; }
done
shim=$build/lib/libpkgdist_reuseaddr.so
[ -f "$shim" ] || { echo "missing $shim: build the benchmark first (bench/README.md)" >&2; exit 1; }
for p in uftp uftpd; do command -v $p >/dev/null || { echo "missing $p (tools/deps)" >&2; exit 1; }; done

ip link set lo up
ip link set lo multicast on

R=240
lead_ip=127.$R.0.1
ctrl_group=239.255.$R.7
uftp_group=239.255.$R.9
raw_group=239.255.$R.11
raw_port=5099
uftp_port=1044

work=${WORK_DIR:-$(mktemp -d /var/tmp/pkgdist_bench.XXXXXX)}
mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
rate() { awk -v s="$1" -v b="$2" 'BEGIN { if (s + 0 > 0) printf "%.1f", b / s / 1e6; else printf "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }

# Waits until `file` holds `n` lines matching `re`, for at most `limit` seconds.
wait_lines() {
  local file=$1 re=$2 n=$3 limit=$4 start
  start=$(now_ns)
  while [ "$(grep -c -E "$re" "$file" 2>/dev/null || true)" -lt "$n" ]; do
    if [ $(($(now_ns) - start)) -gt $((limit * 1000000000)) ]; then
      echo "timed out waiting for '$re' in $file" >&2
      return 1
    fi
    sleep 0.01
  done
}

# ---- the files ----
src=$work/src
mkdir -p "$src"
large=() smalls=()
if [ "$large_mib" -gt 0 ]; then
  [ -f "$src/large" ] || head -c $((large_mib << 20)) /dev/urandom >"$src/large"
  large=(large)
fi
for ((i = 0; i < small; i++)); do
  f=$(printf 's%03d' $i)
  [ -f "$src/$f" ] || head -c $((1 << 20)) /dev/urandom >"$src/$f"
  smalls+=("$f")
done

rx_dir() { echo "$work/rx/$1"; }
fresh_dirs() {
  rm -rf "$work/rx"
  for ((s = 1; s <= $1; s++)); do mkdir -p "$(rx_dir $s)"; done
}

# Every file of the set byte-identical on every receiver.
verify() {
  local n=$1
  shift
  for ((s = 1; s <= n; s++)); do
    for f in "$@"; do
      cmp -s "$src/$f" "$(rx_dir $s)/$f" || { echo "receiver $s: $f differs or is missing" >&2; return 1; }
    done
  done
}

# ---- raw multicast: prints seconds and the smallest share of bytes counted ----
run_raw() {
  local n=$1 bytes=$2 t0 t1 cpids=() least=100
  for ((s = 1; s <= n; s++)); do
    "$bin/pkgdist_blast" count $raw_group 127.$R.$s.1 $raw_port >"$work/raw$s.out" &
    cpids+=($!)
  done
  for ((s = 1; s <= n; s++)); do wait_lines "$work/raw$s.out" '^ready' 1 10; done
  t0=$(now_ns)
  "$bin/pkgdist_blast" send $raw_group $lead_ip $raw_port "$bytes"
  wait "${cpids[@]}"
  t1=$(now_ns)
  for ((s = 1; s <= n; s++)); do
    least=$(awk -v l="$least" -v b="$bytes" '/^count/ { p = 100 * $2 / b; if (p < l) l = p } END { printf "%.1f", l }' \
      "$work/raw$s.out")
  done
  echo "$(secs "$t0" "$t1") $least"
}

# Datagrams the kernel dropped so far in this namespace on their way to a
# socket: at the sockets still open (each socket's own drop count, which
# counts both a full receive buffer and the host's memory for UDP receive
# buffers, net.ipv4.udp_mem, used up; the UDP counters of /proc/net/snmp
# may count only the first) and in the loopback's backlog before any socket
# (lo's receive drops). Read while the receivers' sockets are open.
kernel_drops() {
  local sock lo
  sock=$(awk 'NR > 1 { d += $NF } END { print d + 0 }' /proc/net/udp)
  lo=$(sed -n 's/^ *lo://p' /proc/net/dev | awk '{ print $4 }')
  echo $((sock + lo))
}

# ---- uftp/uftpd: prints seconds and the datagrams the kernel dropped during
# the run ----
run_uftp() {
  local n=$1
  shift
  local t0 t1 upids=() uids=() rc=0 drops
  fresh_dirs "$n"
  for ((s = 1; s <= n; s++)); do
    uid=$(printf '0x7f%02x%02x01' $R $s)
    uids+=("$uid")
    LD_PRELOAD=$shim uftpd -d -q -x 0 -U "$uid" -D "$(rx_dir $s)" -I lo -M $uftp_group -p $uftp_port \
      -B 4194304 2>"$work/uftpd$s.log" &
    upids+=($!)
  done
  pids+=("${upids[@]}")
  sleep 0.5
  drops=$(kernel_drops)
  t0=$(now_ns)
  (cd "$src" && uftp -q -x 0 -Y none -R -1 -B 4194304 -I lo -M $uftp_group -p $uftp_port \
    -H "$(IFS=,; echo "${uids[*]}")" "$@") >"$work/uftp.log" 2>&1 || rc=$?
  t1=$(now_ns)
  drops=$(($(kernel_drops) - drops))
  kill "${upids[@]}" 2>/dev/null || true
  wait "${upids[@]}" 2>/dev/null || true
  [ $rc = 0 ] || { echo "uftp ended with $rc" >&2; tail -5 "$work/uftp.log" >&2; }
  verify "$n" "$@" || return 1
  echo "$(secs "$t0" "$t1") $drops"
}

# ---- ours: prints seconds, the receivers' repair requests and the datagrams
# the kernel dropped during the run ----
router_conf() {
  local n=$1 batch=$2
  printf '[router]\nnumber = %d\nsimulation = no\npkgdist_batch_size = %d\n' $R "$batch"
  printf '\n[node 0/RP0/CPU0]\nslot = 0\ncard_type = rp\ndaemon = yes\n'
  for ((s = 1; s <= n; s++)); do printf '\n[node 0/%d/CPU0]\nslot = %d\ncard_type = lc\n' $s $s; done
}

run_ours() {
  local n=$1 batch=$2
  shift 2
  local t0 t1 fds=() ppids=() fd lead_fd repairs=0 st drops
  fresh_dirs "$n"
  router_conf "$n" "$batch" >"$work/router.conf"
  export SWDEPLOY_ROUTER_CONF=$work/router.conf
  rm -f "$work"/*.in
  for ((s = 1; s <= n; s++)); do
    mkfifo "$work/rx$s.in"
    "$bin/pkgdist_rx_proc" $ctrl_group 127.$R.$s.1 $((s << 16)) 2 "$(rx_dir $s)/" <"$work/rx$s.in" \
      >"$work/rx$s.out" 2>"$work/rx$s.err" &
    ppids+=($!)
    exec {fd}>"$work/rx$s.in"
    fds+=("$fd")
  done
  mkfifo "$work/lead.in"
  "$bin/pkgdist_lead_proc" $ctrl_group $lead_ip 0 "$src/" <"$work/lead.in" >"$work/lead.out" 2>"$work/lead.err" &
  ppids+=($!)
  exec {lead_fd}>"$work/lead.in"
  pids+=("${ppids[@]}")
  wait_lines "$work/lead.out" '^rchg .* up=1' "$n" 30
  drops=$(kernel_drops)
  t0=$(now_ns)
  echo "send 3 1 $*" >&"$lead_fd"
  wait_lines "$work/lead.out" '^data status' 1 3600
  t1=$(now_ns)
  drops=$(($(kernel_drops) - drops))
  st=$(grep -m1 '^data status' "$work/lead.out")
  for ((s = 1; s <= n; s++)); do
    echo "count PKGDIST_DRT 9" >&"${fds[$((s - 1))]}"
    wait_lines "$work/rx$s.out" '^count' 1 10
    repairs=$((repairs + $(awk '/^count/ { print $2; exit }' "$work/rx$s.out")))
  done
  for fd in "${fds[@]}" "$lead_fd"; do exec {fd}>&-; done
  wait "${ppids[@]}" 2>/dev/null || true
  unset SWDEPLOY_ROUTER_CONF
  case $st in
    "data status=0 "*) ;;
    *) echo "our lead: $st" >&2; return 1 ;;
  esac
  verify "$n" "$@" || return 1
  echo "$(secs "$t0" "$t1") $repairs $drops"
}

# The host's load average over the last minute (the host is shared).
load1() { awk '{ print $1 }' /proc/loadavg; }

# ---- the table ----
printf '%-14s %4s %9s %6s %9s %9s %9s %6s %9s %9s %10s %8s %9s %8s %s\n' set rx raw_s raw_got uftp_s uftp_MB/s \
  uftp_drop batch ours_s ours_MB/s repair_req dropped ours/uftp ours/raw load_raw/uftp/ours
for set in large small; do
  if [ $set = large ]; then files=("${large[@]}"); else files=("${smalls[@]}"); fi
  [ ${#files[@]} -gt 0 ] || continue
  bytes=0
  for f in "${files[@]}"; do bytes=$((bytes + $(stat -c %s "$src/$f"))); done
  label=$([ $set = large ] && echo "1x${large_mib}MiB" || echo "${small}x1MiB")
  for n in $counts; do
    read -r raw_s raw_got < <(run_raw "$n" "$bytes")
    load_raw=$(load1)
    if out=$(run_uftp "$n" "${files[@]}"); then
      read -r uftp_s uftp_drops <<<"$out"
    else
      uftp_s=fail uftp_drops=-
    fi
    load_uftp=$(load1)
    for b in "${batches[@]}"; do
      if out=$(run_ours "$n" "$b" "${files[@]}"); then
        read -r ours_s repairs drops <<<"$out"
      else
        ours_s=fail repairs=- drops=-
      fi
      printf '%-14s %4d %9s %6s%% %9s %9s %9s %6d %9s %9s %10s %8s %9s %8s %s\n' "$label" "$n" "$raw_s" "$raw_got" \
        "$uftp_s" "$(rate "$uftp_s" "$bytes")" "$uftp_drops" "$b" "$ours_s" "$(rate "$ours_s" "$bytes")" "$repairs" "$drops" \
        "$(ratio "$ours_s" "$uftp_s")" "$(ratio "$ours_s" "$raw_s")" "$load_raw/$load_uftp/$(load1)"
    done
  done
done
