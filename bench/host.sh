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
