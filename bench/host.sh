# Sourced by the benchmark scripts: starts qxdevhost on $work/scn (certificates
# in $work/certs) and writes $work/deployment.ini, the built settings trusting
# its throwaway CA. Sets host_pid, host_url (https://127.0.0.1:PORT) and ca (the CA file).
# Needs $bin (the built programs) and $work.
bench_start_host() {
  "$bin/qxdevhost" --scenario "$work/scn" --cert-dir "$work/certs" > "$work/host.out" &
  host_pid=$!
  for _ in $(seq 1 100); do grep -q 'CA file' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
  host_url=$(grep -o 'https://127.0.0.1:[0-9]*' "$work/host.out")
  ca=$(sed -n 's/^qxdevhost: CA file: //p' "$work/host.out")
  { cat "$bin/deployment.ini"; echo "CABundle=$ca"; } > "$work/deployment.ini"
}

# The set-up of the update benchmarks: a fresh $work (removed at exit, the host
# ended), TZ fixed, the host started with $work/scn/updates/5.60/ for the builds
# to publish, and $work/inst/COMMON as the installation's COMMON. Sets work,
# url, common and what bench_start_host sets. Needs $bin.
bench_update_host() {
  work=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
  host_pid=
  trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
  export TZ=${TZ:-Europe/Berlin}
  mkdir -p "$work/scn/updates/5.60" "$work/inst/COMMON"
  touch "$work/scn/scenario.ini"
  bench_start_host
  url=$host_url/updates
  common=$work/inst/COMMON
}

# The DOS stamp of the local time now, as a manifest line carries it.
bench_dos_stamp_now() {
  python3 -c 'import time; lt=time.localtime(); print(((lt.tm_year-1980)<<25)|(lt.tm_mon<<21)|(lt.tm_mday<<16)|(lt.tm_hour<<11)|(lt.tm_min<<5)|(lt.tm_sec//2))'
}
