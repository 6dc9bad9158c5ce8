#!/usr/bin/env bash
# Measures archive extraction against unzip on the same 200 MiB archive of many
# files, extracting over an existing tree as an update does. Our extraction
# makes its files durable, so unzip is followed by one sync -f of its folder. Needs a built tree (build/) and zip/unzip.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${RUNS:-5}
work=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
trap 'rm -rf "$work"' EXIT

echo "== data: 2000 files in 20 folders, half text, half random, 200 MiB"
mkdir -p "$work/src"
for d in $(seq 1 20); do
  mkdir -p "$work/src/folder$d"
  for f in $(seq 1 50); do
    head -c 104857 /dev/urandom > "$work/src/folder$d/random$f.bin"
    head -c 78643 /dev/urandom | base64 -w 76 > "$work/src/folder$d/text$f.txt"
  done
done
(cd "$work/src" && zip -q -r "$work/data.zip" .)
du -sh "$work/src" "$work/data.zip"
mkdir -p "$work/unzip" "$work/qx"

echo "== extraction over an existing tree (median of $runs, the two commands taking turns)"
export RUNS=$runs
. bench/interleave.sh
interleave "qxlogin extraction (each file synced before it takes its name) / unzip -o + one sync -f" \
  "unzip -o -q; sync -f" "unzip -o -q '$work/data.zip' -d '$work/unzip' && sync -f '$work/unzip'" \
  "qxlogin extraction" "'$bin/bench_extract' '$work/data.zip' '$work/qx'"
diff -r "$work/unzip" "$work/qx" > /dev/null
read -r _ unzip_m < <("$bin/qxbench" 1 unzip -o -q "$work/data.zip" -d "$work/unzip")
read -r _ qx_m < <("$bin/qxbench" 1 "$bin/bench_extract" "$work/data.zip" "$work/qx")
printf '  peak memory: unzip %d KiB, qxlogin extraction %d KiB\n' "$unzip_m" "$qx_m"
