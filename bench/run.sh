#!/usr/bin/env bash
# Measures deciphering and downloading against standard tools (cp, curl) on the
# same data in the same run, and prints the ratios. Needs a built tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'kill $host_pid 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== data"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
"$bin/qxdiag" encrypt "$work/big.bin" "$work/big.enc"

echo "== decipher 256 MiB (median of $runs; memory is peak RSS)"
read -r cp_t cp_m < <("$bin/qxbench" "$runs" cp "$work/big.enc" "$work/copy.bin")
read -r dec_t dec_m < <("$bin/qxbench" "$runs" "$bin/qxdiag" decrypt "$work/big.enc" "$work/plain.bin")
cmp "$work/plain.bin" "$work/big.bin"
printf 'cp            %7.3f s %7d KiB\n' "$cp_t" "$cp_m"
printf 'qxdiag decrypt %6.3f s %7d KiB   ratio %.2f\n' "$dec_t" "$dec_m" "$(echo "$dec_t / $cp_t" | bc -l)"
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

start_host() { # scenario file
  cp "$1" "$work/scn/scenario.ini"
  "$bin/qxdevhost" --scenario "$work/scn" --cert-dir "$work/certs" > "$work/host.out" &
  host_pid=$!
  for _ in $(seq 1 100); do grep -q 'CA file' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'https://127.0.0.1:[0-9]*' "$work/host.out")
  ca=$(sed -n 's/^qxdevhost: CA file: //p' "$work/host.out")
  { cat "$bin/deployment.ini"; echo "CABundle=$ca"; } > "$work/deployment.ini"
}
stop_host() { kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; }
auth="qxservice:Demo-Service-Pass"

start_host "$work/scn/big.ini"
# curl with the same durability as the client: its files synced before it ends.
read -r curl_t _ < <("$bin/qxbench" "$runs" bash -c 'curl -sS --fail --cacert "$1" -u "$2" -o "$3" "$4" && sync "$3"' _ \
  "$ca" "$auth" "$work/curl.bin" "$url/files/big.bin?")
read -r qx_t _ < <("$bin/qxbench" "$runs" "$bin/bench_fetch" "$work/deployment.ini" "$url/ovwebsvc/" "$work/fetch")
cmp "$work/fetch/big.bin" "$work/big.bin"
printf 'curl + sync, 1 x 256 MiB %7.3f s\nqxlogin client, same     %7.3f s   ratio %.2f\n' "$curl_t" "$qx_t" "$(echo "$qx_t / $curl_t" | bc -l)"
stop_host

start_host "$work/scn/small.ini"
args=()
for i in $(seq 1 200); do args+=(-o "$work/curls/s$i.bin" "$url/files/s$i.bin?"); done
mkdir -p "$work/curls"
read -r curl_t _ < <("$bin/qxbench" "$runs" bash -c 'curl "$@" && sync "$0"/*.bin' "$work/curls" \
  -sS --fail --cacert "$ca" -u "$auth" "${args[@]}")
read -r qx_t _ < <("$bin/qxbench" "$runs" "$bin/bench_fetch" "$work/deployment.ini" "$url/ovwebsvc/" "$work/fetch2")
printf 'curl + sync, 200 x 4 KiB (keep-alive)       %7.3f s\nqxlogin client (request + 200 files)        %7.3f s   ratio %.2f\n' "$curl_t" "$qx_t" "$(echo "$qx_t / $curl_t" | bc -l)"
stop_host

echo "== case-insensitive name lookup"
mkdir -p "$work/lookup"
"$bin/bench_lookup" "$work/lookup" 5000
