#!/usr/bin/env bash
# Measures deciphering and downloading against standard tools (cp, curl) on the
# same data in the same run, and prints the ratios. Needs a built tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${RUNS:-5}
export RUNS=$runs
. bench/interleave.sh
work=$(mktemp -d)
trap 'kill $host_pid 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== data"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
"$bin/qxdiag" encrypt "$work/big.bin" "$work/big.enc"

echo "== decipher 256 MiB (median of $runs, the two commands taking turns)"
# The decipher writes a durable file, so cp is followed by one sync -f.
interleave "qxdiag decrypt (durable) / cp + sync -f of the same file" \
  "cp + sync -f" "cp '$work/big.enc' '$work/copy.bin' && sync -f '$work/copy.bin'" \
  "qxdiag decrypt" "'$bin/qxdiag' decrypt '$work/big.enc' '$work/plain.bin'"
cmp "$work/plain.bin" "$work/big.bin"
read -r _ dec_m < <("$bin/qxbench" 1 "$bin/qxdiag" decrypt "$work/big.enc" "$work/plain.bin")
printf '  qxdiag decrypt of 256 MiB: %d KiB peak\n' "$dec_m"
head -c $((1024 * 1024)) "$work/big.bin" > "$work/small.bin"
"$bin/qxdiag" encrypt "$work/small.bin" "$work/small.enc"
read -r _ small_m < <("$bin/qxbench" 1 "$bin/qxdiag" decrypt "$work/small.enc" "$work/small.out")
printf 'qxdiag decrypt of 1 MiB, for comparison:  %d KiB peak\n' "$small_m"

echo "== downloads from qxdevhost"
mkdir -p "$work/scn/files"
cp "$work/big.bin" "$work/scn/files/big.bin"
small=""
for i in $(seq 1 200); do
  head -c 4096 /dev/urandom > "$work/scn/files/s$i.bin"
  small+="${small:+,}s$i.bin"
done
cat > "$work/scn/scenario.ini" <<INI
[User bench 1]
Password=bench
[Request GetMtsoBranding]
Files=big.bin
INI
cp "$work/scn/scenario.ini" "$work/scn/big.ini"
sed "s/^Files=.*/Files=$small/" "$work/scn/big.ini" > "$work/scn/small.ini"

. bench/host.sh
start_host() { # scenario file
  cp "$1" "$work/scn/scenario.ini"
  bench_start_host
  url=$host_url
}
stop_host() { kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; }
auth="qxservice:Demo-Service-Pass"

start_host "$work/scn/big.ini"
# curl with the same durability as the client: its files synced before it ends.
interleave "qxlogin client download (durable) / curl + sync of the same file" \
  "curl + sync, 1 x 256 MiB" "curl -sS --fail --cacert '$ca' -u '$auth' -o '$work/curl.bin' '$url/files/big.bin?' && sync '$work/curl.bin'" \
  "qxlogin client, same" "'$bin/bench_fetch' '$work/deployment.ini' '$url/ovwebsvc/' '$work/fetch'"
cmp "$work/fetch/big.bin" "$work/big.bin"
stop_host

start_host "$work/scn/small.ini"
args=""
for i in $(seq 1 200); do args+=" -o '$work/curls/s$i.bin' '$url/files/s$i.bin?'"; done
mkdir -p "$work/curls"
interleave "qxlogin client (request + 200 durable downloads) / one curl process (keep-alive) + sync" \
  "curl + sync, 200 x 4 KiB (keep-alive)" "curl -sS --fail --cacert '$ca' -u '$auth' $args && sync '$work/curls'/*.bin" \
  "qxlogin client (request + 200 files)" "'$bin/bench_fetch' '$work/deployment.ini' '$url/ovwebsvc/' '$work/fetch2'"
stop_host

echo "== case-insensitive name lookup"
mkdir -p "$work/lookup"
"$bin/bench_lookup" "$work/lookup" 5000
