#!/usr/bin/env bash
# Measures qxdiag rollback of a backup run of 2000 files (16 MiB in 20
# folders) against cp -a doing the same copies: the current files out to a
# keep folder, the backed-up ones back in, and sync. Each rollback keeps what
# it replaces in a new run, so every run below does the same work (the next
# one rolls the previous back). Needs a built tree (build/); QXDIAG names
# another qxdiag to measure (e.g. a build of an older commit).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
qxdiag=${QXDIAG:-$bin/qxdiag}
runs=${RUNS:-5}
work=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
trap 'rm -rf "$work"' EXIT

site="$work/inst/Serialno_1"
run="$site/bin/backup/240101_120000"
mkdir -p "$work/inst/COMMON" "$run"
echo "== data: 2000 files of 8 KiB in 20 folders, and a backup run holding an older copy of each"
for d in $(seq 1 20); do
  mkdir -p "$site/bin/f$d" "$run/bin/f$d"
  for f in $(seq 1 100); do
    head -c 8192 /dev/urandom > "$site/bin/f$d/file$f.dat"
    head -c 8192 /dev/urandom > "$run/bin/f$d/file$f.dat"
    printf 'R\tROOT/bin/f%s/file%s.dat\tbin/f%s/file%s.dat\n' "$d" "$f" "$d" "$f" >> "$run/qxbackup.idx"
  done
done
mkdir -p "$work/cp/site" "$work/cp/keep"
cp -a "$site/bin" "$work/cp/site/"
cp -a "$run/bin" "$work/cp/backup"

echo "== rollback (median of $runs, the two commands taking turns)"
export RUNS=$runs
. bench/interleave.sh
interleave "qxdiag rollback (keeps what it replaces, restores, one flush per batch) / cp -a out + cp -a in + one sync -f" \
  "cp -a out, cp -a in, sync -f" \
  "cp -a '$work/cp/site/bin' '$work/cp/keep/' && cp -a '$work/cp/backup/.' '$work/cp/site/bin/' && sync -f '$work/cp/site'" \
  "qxdiag rollback" "'$qxdiag' rollback --root '$site' --common '$work/inst/COMMON'" \
  "rm -rf '$work/cp/keep/bin'"
# Its lines go to /dev/null: qxbench's own line is the one to read.
read -r _ qx_m < <("$bin/qxbench" 1 sh -c 'exec "$0" rollback --root "$1" --common "$2" > /dev/null' \
  "$qxdiag" "$site" "$work/inst/COMMON")
printf '  qxdiag rollback peak memory %d KiB\n' "$qx_m"
