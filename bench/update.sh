#!/usr/bin/env bash
# Measures the update engine against standard tools on the same data in the
# same run, and prints the ratios:
#  - qxdiag compare of a 100,000-line manifest over an installed tree vs
#    find -printf '%s %T@' over that tree;
#  - the downloads of one run of 500 small files vs one curl process over one
#    connection followed by one sync -f (both durable);
#  - peak memory of a whole qxdiag update run with a 1 GiB file (curl's for reference).
# Needs a built tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${RUNS:-5}
. bench/host.sh
bench_update_host
mkdir -p "$work/inst/site/bin"
site=$work/inst/site
qxdiag=("$bin/qxdiag" --deployment "$work/deployment.ini")
export RUNS=$runs
. bench/interleave.sh
want() { [ -z "${ONLY:-}" ] || [ "$ONLY" = "$1" ]; } # ONLY=compare|downloads|memory|signed

if want compare; then
echo "== compare: 100,000-line manifest over an installed tree (median of $runs, the two commands taking turns)"
bench/compare_tree.py "$site" "$work/scn/updates/5.60/1" 100000
selected=$("${qxdiag[@]}" compare --url "$url" --version 5.60 --build 1 --root "$site" --common "$common" | tail -1)
echo "qxdiag compare: $selected"
interleave "qxdiag compare (manifest download, list, one stat per file) / find -printf of the same tree" \
  "find -printf '%s %T@'" "find '$site' -printf '%s %T@\n'" \
  "qxdiag compare" "'$bin/qxdiag' --deployment '$work/deployment.ini' compare --url '$url' --version 5.60 --build 1 --root '$site' --common '$common'"
read -r _ cmp_m < <("$bin/qxbench" 1 sh -c "'$bin/qxdiag' --deployment '$work/deployment.ini' compare --url '$url' --version 5.60 --build 1 --root '$site' --common '$common' > /dev/null")
printf '  qxdiag compare peak memory %d KiB\n' "$cmp_m"
rm -rf "$site/bin"/d*
fi

stamp=$(bench_dos_stamp_now)
if want downloads; then
echo "== downloads: 500 files of 4 KiB in one run (median of $runs, the two commands taking turns)"
mkdir -p "$work/scn/updates/5.60/2" "$work/curl"
printf 'url = "%s"\noutput = "tnfiles.lst"\n' "$url/5.60/2/tnfiles.lst?" > "$work/curl.cfg"
: > "$work/scn/updates/5.60/2/tnfiles.lst"
for i in $(seq 1 500); do
  head -c 4096 /dev/urandom > "$work/scn/updates/5.60/2/s$i.bin"
  printf 's%d.bin;%%DEST_ROOT%%\\bin\\;%d;4096;N;N;Y;N;N;Y;;;0;N\r\n' "$i" "$stamp" >> "$work/scn/updates/5.60/2/tnfiles.lst"
  printf 'url = "%s"\noutput = "s%d.bin"\n' "$url/5.60/2/s$i.bin?" "$i" >> "$work/curl.cfg"
done
# Each curl run writes fresh files, as each of ours does (rewriting files costs more).
mkdir -p "$work/curlruns"
# Our downloads are durable, so curl's are followed by one sync -f.
interleave "manifest, compare and durable downloads of one run / one curl process (keep-alive) + sync -f" \
  "curl (one process, keep-alive) + sync -f" "d=\$(mktemp -d -p '$work/curlruns') && curl -sS --fail --cacert '$ca' --output-dir \"\$d\" -K '$work/curl.cfg' && sync -f \"\$d\"" \
  "manifest, compare, downloads" "'$bin/bench_update_download' '$work/deployment.ini' '$url' 5.60 2 '$work/runs' '$common'"
cmp "$work/runs/run1/bin/updates/s500.bin" "$work/scn/updates/5.60/2/s500.bin"
rm -rf "$work/runs"
fi

if want memory; then
mkdir -p "$work/curl"
echo "== memory: a run with one 1 GiB file"
mkdir -p "$work/scn/updates/5.60/3"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/scn/updates/5.60/3/big.bin"
printf 'big.bin;%%DEST_ROOT%%\\bin\\;%d;%d;N;N;Y;N;N;Y;;;0;N\r\n' "$stamp" $((1024 * 1024 * 1024)) > "$work/scn/updates/5.60/3/tnfiles.lst"
read -r curl_t curl_m < <("$bin/qxbench" 1 curl -sS --fail --cacert "$ca" -o "$work/curl/big.bin" "$url/5.60/3/big.bin?")
rm -f "$work/curl/big.bin"
read -r up_t up_m < <("$bin/qxbench" 1 sh -c "'$bin/qxdiag' --deployment '$work/deployment.ini' update --url '$url' --version 5.60 --build 3 --root '$site' --common '$common' > /dev/null")
cmp "$site/bin/big.bin" "$work/scn/updates/5.60/3/big.bin"
printf 'curl download            %7.3f s %7d KiB peak\nqxdiag update (download, backup, install) %7.3f s %7d KiB peak (goal 65536)\n' "$curl_t" "$curl_m" "$up_t" "$up_m"
fi

if want signed; then
# The same signed releases installed by a site that pins the key and by one
# that does not, runs alternating, each into a fresh site; median of each.
echo "== signed: 500 files of 4 KiB and one 1 GiB file, UpdateKeys set vs not (median of $runs, interleaved)"
"$bin/qxdiag" keygen "$work/release-key" > /dev/null
{ cat "$work/deployment.ini"; echo "UpdateKeys=$(cat "$work/release-key.pub")"; } > "$work/deployment-keys.ini"
mkdir -p "$work/rel500/bin" "$work/rel1g/bin"
for i in $(seq 1 500); do head -c 4096 /dev/urandom > "$work/rel500/bin/s$i.bin"; done
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/rel1g/bin/big.bin"
"$bin/qxdiag" publish "$work/rel500" "$work/scn/updates/5.60/4" --build 4 --sign "$work/release-key" 2> /dev/null
"$bin/qxdiag" publish "$work/rel1g" "$work/scn/updates/5.60/5" --build 5 --sign "$work/release-key" 2> /dev/null
rm -rf "$work/rel1g"
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for build in 4 5; do
  : > "$work/t-plain"; : > "$work/t-keys"
  for r in $(seq 1 "$runs"); do
    for mode in plain keys; do
      ini=$work/deployment.ini
      [ $mode = keys ] && ini=$work/deployment-keys.ini
      rm -rf "$work/sig-site"
      mkdir -p "$work/sig-site/bin"
      read -r t _ < <("$bin/qxbench" 1 sh -c "'$bin/qxdiag' --deployment '$ini' update --url '$url' --version 5.60 --build $build --root '$work/sig-site' --common '$common' > /dev/null")
      echo "$t" >> "$work/t-$mode"
    done
  done
  plain=$(median < "$work/t-plain"); keys=$(median < "$work/t-keys")
  printf 'build %s (%s): without keys %7.3f s, with keys %7.3f s, ratio %.3f\n' "$build" \
    "$([ $build = 4 ] && echo '500 files' || echo '1 GiB')" "$plain" "$keys" "$(ratio "$keys" "$plain")"
done
rm -rf "$work/sig-site"
fi
