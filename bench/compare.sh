#!/usr/bin/env bash
# Measures qxdiag compare of manifests of 10,000, 100,000 and 1,000,000 lines
# over installed trees holding every file the manifest names (so nothing is
# selected), against find -printf reading the same facts (size and time) of
# the same tree. Both sides make one stat per file; ours also downloads the
# list from a local host and reads it (it looks at the tree meanwhile, on a
# second thread). Prints median and spread of each side,
# their ratio, and the peak resident memory of ours with the memory it takes
# per manifest line beyond the line's own bytes. Needs a built tree (build/).
#
#   SIZES="10000 100000" RUNS=5 bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
QXDIAG=${QXDIAG:-$bin/qxdiag} # another build's qxdiag, to compare before and after
sizes=${SIZES:-"10000 100000 1000000"}
export RUNS=${RUNS:-5}
. bench/interleave.sh
. bench/host.sh
bench_update_host

base_kib=
base_lines=
for n in $sizes; do
  site=$work/inst/site$n
  echo "== $n-line manifest over a tree of $n files in folders of 1000 (median of $RUNS, the two commands taking turns)"
  bench/compare_tree.py "$site" "$work/scn/updates/5.60/$n" "$n"
  list_bytes=$(stat -c %s "$work/scn/updates/5.60/$n/tnfiles.lst")
  ours="'$QXDIAG' --deployment '$work/deployment.ini' compare --url '$url' --version 5.60 --build $n --root '$site' --common '$common'"
  echo "  qxdiag compare: $(eval "$ours" | tail -1); list $list_bytes bytes"
  interleave "qxdiag compare of $n lines (download, read, one stat per file) / find -printf '%s %T@' of the same $n files" \
    "find -printf '%s %T@'" "find '$site' -printf '%s %T@\n'" \
    "qxdiag compare" "$ours"
  read -r _ kib < <("$bin/qxbench" 1 sh -c "$ours > /dev/null")
  printf '  qxdiag compare peak memory %d KiB (%.1f MiB)\n' "$kib" "$(echo "$kib / 1024" | bc -l)"
  if [ -z "$base_kib" ]; then
    base_kib=$kib base_lines=$n base_bytes=$list_bytes
  else
    # Beyond the smallest run: what each further line costs, less its own bytes.
    printf '  %.0f bytes of memory per line beyond its own %.0f bytes (growth over the %d-line run)\n' \
      "$(echo "($kib - $base_kib) * 1024 / ($n - $base_lines) - ($list_bytes - $base_bytes) / ($n - $base_lines)" | bc -l)" \
      "$(echo "($list_bytes - $base_bytes) / ($n - $base_lines)" | bc -l)" "$base_lines"
  fi
  rm -rf "$site" "$work/scn/updates/5.60/$n"
done
