#!/usr/bin/env bash
# Measures this build against another build of qxlogin (before and after a change) on the same
# work in the same run, the two taking turns: an update run of 500 small files into a fresh
# site, the extraction of a 2000-file archive over an existing tree, a rollback of 2000 files
# and the comparison of a 10,000-line manifest. The ratio is this build / the other one.
#
#   OLD=/path/to/other/build/bin RUNS=5 bench/versus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
old=${OLD:?"OLD=the other build's bin folder"}
export RUNS=${RUNS:-5}
. bench/interleave.sh
. bench/host.sh
bench_update_host
mkdir -p "$work/runs"

echo "== data"
python3 - "$work/scn/updates/5.60" <<'PY'
import os, sys, time
out = sys.argv[1]
lt = time.localtime()
stamp = ((lt.tm_year - 1980) << 25) | (lt.tm_mon << 21) | (lt.tm_mday << 16) | (lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec // 2)
# Build 1: 500 files of 4 KiB into bin/.
os.makedirs(os.path.join(out, "1"))
with open(os.path.join(out, "1", "tnfiles.lst"), "w", newline="") as lst:
    for i in range(500):
        name = "s%03d.bin" % i
        with open(os.path.join(out, "1", name), "wb") as fh:
            fh.write(os.urandom(4096))
        lst.write("%s;%%DEST_ROOT%%\\bin\\;%d;4096;Y;Y;Y;Y;N;Y;;;0;N\r\n" % (name, stamp))
PY
# Build 2: a 10,000-line list over an installed tree, for compare.
bench/compare_tree.py "$work/cmp-site" "$work/scn/updates/5.60/2" 10000
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
for d in range(1, 21):
    os.makedirs(os.path.join(work, "zip-src", "folder%d" % d))
    for f in range(1, 101):
        with open(os.path.join(work, "zip-src", "folder%d" % d, "file%d.bin" % f), "wb") as fh:
            fh.write(os.urandom(16384))
# A site of 2000 files and a backup run holding an older copy of each.
site = os.path.join(work, "rb", "site")
run = os.path.join(site, "bin", "backup", "240101_120000")
os.makedirs(os.path.join(work, "rb", "COMMON"))
os.makedirs(run)
with open(os.path.join(run, "qxbackup.idx"), "w") as idx:
    for d in range(1, 21):
        for base in (os.path.join(site, "bin"), os.path.join(run, "bin")):
            os.makedirs(os.path.join(base, "f%d" % d), exist_ok=True)
        for f in range(1, 101):
            for base in (os.path.join(site, "bin"), os.path.join(run, "bin")):
                with open(os.path.join(base, "f%d" % d, "file%d.dat" % f), "wb") as fh:
                    fh.write(os.urandom(8192))
            idx.write("R\tROOT/bin/f%d/file%d.dat\tbin/f%d/file%d.dat\n" % (d, f, d, f))
PY
(cd "$work/zip-src" && zip -q -r "$work/data.zip" .)
mkdir -p "$work/x-old" "$work/x-new"
rb="$work/rb/site"

update() { # $1: the bin folder
  echo "d=\$(mktemp -d -p '$work/runs') && '$1/qxdiag' --deployment '$work/deployment.ini' update --url '$url' --version 5.60 --build 1 --root \"\$d/site\" --common '$common'"
}
echo "== update run of 500 files of 4 KiB into a fresh site (median of $RUNS, taking turns)"
interleave "this build / the other build: qxdiag update of 500 small files" \
  "other build" "$(update "$old")" "this build" "$(update "$bin")" "rm -rf '$work/runs'; mkdir -p '$work/runs'"

echo "== extraction of 2000 files (32 MiB) over an existing tree"
interleave "this build / the other build: archive extraction" \
  "other build" "'$old/bench_extract' '$work/data.zip' '$work/x-old'" \
  "this build" "'$bin/bench_extract' '$work/data.zip' '$work/x-new'"

echo "== rollback of 2000 files of 8 KiB (each rolls the one before back)"
interleave "this build / the other build: qxdiag rollback" \
  "other build" "'$old/qxdiag' rollback --root '$rb' --common '$work/rb/COMMON'" \
  "this build" "'$bin/qxdiag' rollback --root '$rb' --common '$work/rb/COMMON'"

compare() {
  echo "'$1/qxdiag' --deployment '$work/deployment.ini' compare --url '$url' --version 5.60 --build 2 --root '$work/cmp-site' --common '$common'"
}
echo "== compare of a 10,000-line manifest over an installed tree"
interleave "this build / the other build: qxdiag compare" \
  "other build" "$(compare "$old")" "this build" "$(compare "$bin")"
