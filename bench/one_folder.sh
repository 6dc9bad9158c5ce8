#!/usr/bin/env bash
# Measures update runs of many small files into one folder: whether the run
# stays linear in the number of files, and how it compares with the standard
# tools doing the same durable work (download over one connection, copy into
# the folder, one sync of the file system). Every run starts from a fresh
# site, so each does the same work. Needs a built tree (build/).
#
#   SIZES="3000 30000" RUNS=3 bench/one_folder.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
QXDIAG=${QXDIAG:-$bin/qxdiag} # another build's qxdiag, to compare before and after
sizes=${SIZES:-"3000 10000 30000"}
export RUNS=${RUNS:-3}
. bench/interleave.sh
. bench/host.sh
bench_update_host
stamp=$(bench_dos_stamp_now)

declare -A ours
for n in $sizes; do
  build=$n
  files="$work/scn/updates/5.60/$build"
  mkdir -p "$files"
  python3 - "$files" "$n" "$stamp" "$url/5.60/$build" "$work/curl$n.cfg" <<'PY'
import os, sys
folder, n, stamp, url, cfg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
with open(os.path.join(folder, "tnfiles.lst"), "w", newline="") as lst, open(cfg, "w") as c:
    for i in range(n):
        name = "file%06d.dat" % i
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(os.urandom(4096))
        lst.write("%s;%%DEST_ROOT%%\\bin\\data\\;%d;4096;N;N;Y;N;N;Y;;;0;N\r\n" % (name, stamp))
        c.write('url = "%s/%s?"\noutput = "%s"\n' % (url, name, name))
PY
  echo "== $n files of 4 KiB into one folder (median of $RUNS, interleaved)"
  yard="d=\$(mktemp -d -p '$work/runs') && mkdir \"\$d/dl\" \"\$d/bin\" && curl -sS --fail --cacert '$ca' --output-dir \"\$d/dl\" -K '$work/curl$n.cfg' && cp -r \"\$d/dl/.\" \"\$d/bin/\" && sync -f \"\$d/bin\""
  mine="d=\$(mktemp -d -p '$work/runs') && mkdir -p \"\$d/site/bin\" && '$QXDIAG' --deployment '$work/deployment.ini' update --url '$url' --version 5.60 --build $build --root \"\$d/site\" --common '$work/inst/COMMON'"
  interleave "qxdiag update (download, install, durable) / curl + cp + sync -f of the same files" \
    "curl + cp + sync -f" "$yard" "qxdiag update" "$mine" "rm -rf '$work/runs'; mkdir -p '$work/runs'"
  ours[$n]=$IL_B
  rm -rf "$files" "$work/runs"
done
if [ -n "${ours[3000]:-}" ] && [ -n "${ours[30000]:-}" ]; then
  printf 'linearity %.2f: qxdiag update of 30,000 files / 10 x the 3,000-file run (1.00 is linear)\n' \
    "$(echo "${ours[30000]} / (10 * ${ours[3000]})" | bc -l)"
fi
