#!/usr/bin/env bash
# Measures archive extraction against unzip on the same 200 MiB archive of many
# files, extracting over an existing tree as an update does. Our extraction
# syncs every file before it takes its name; unzip does not, so "unzip; sync"
# is shown as well. Needs a built tree (build/) and zip/unzip.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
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

echo "== extraction over an existing tree (median of $runs; memory is peak RSS)"
read -r unzip_t unzip_m < <("$bin/qxbench" "$runs" unzip -o -q "$work/data.zip" -d "$work/unzip")
read -r sync_t _ < <("$bin/qxbench" "$runs" sh -c "unzip -o -q '$work/data.zip' -d '$work/unzip' && sync -f '$work/unzip'")
read -r qx_t qx_m < <("$bin/qxbench" "$runs" "$bin/bench_extract" "$work/data.zip" "$work/qx")
diff -r "$work/unzip" "$work/qx" > /dev/null
printf 'unzip -o -q          %7.3f s %7d KiB\n' "$unzip_t" "$unzip_m"
printf 'unzip -o -q; sync -f %7.3f s\n' "$sync_t"
printf 'qxlogin extraction   %7.3f s %7d KiB   ratio %.2f (to unzip with sync %.2f)\n' "$qx_t" "$qx_m" \
  "$(echo "$qx_t / $unzip_t" | bc -l)" "$(echo "$qx_t / $sync_t" | bc -l)"
