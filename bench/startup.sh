#!/usr/bin/env bash
# Time from program start to the login window shown, against a bare Qt window
# with one label started the same way, in the same run (median of RUNS).
# Both end as soon as their window is shown. Uses the display when there is
# one, else the offscreen platform. Needs a built tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${RUNS:-21}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
echo "== start to window shown (${QT_QPA_PLATFORM:-display}), median of $runs runs"

# An installation as users have it: COMMON/ with the program, its settings and
# a remembered host list.
mkdir -p "$work/root/COMMON"
cp "$bin/qxlogin" "$bin/deployment.ini" "$work/root/COMMON/"
cat > "$work/root/COMMON/qxlogin.ini" <<'INI'
[Main]
rememberme=1
user=demo
sitecode=9900
numitems=2
selection=https://127.0.0.1:1
[Items]
1=https://127.0.0.1:1
2=https://host.example
INI
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# One untimed start of each, so both find their libraries in the page cache.
"$bin/bench_bare_window" >/dev/null 2>&1
QXLOGIN_EXIT_WHEN_SHOWN=1 "$work/root/COMMON/qxlogin" >/dev/null 2>&1
export RUNS=$runs
. bench/interleave.sh
interleave "qxlogin start to login window shown / a bare Qt window with one label, started the same way" \
  "bare Qt window, one label" "'$bin/bench_bare_window' 2>/dev/null" \
  "qxlogin window" "QXLOGIN_EXIT_WHEN_SHOWN=1 '$work/root/COMMON/qxlogin' 2>/dev/null"
bare_t=$IL_A
read -r _ bare_m < <("$bin/qxbench" 1 "$bin/bench_bare_window" 2>/dev/null)
read -r _ login_m < <(QXLOGIN_EXIT_WHEN_SHOWN=1 "$bin/qxbench" 1 "$work/root/COMMON/qxlogin" 2>/dev/null)
printf '  peak memory: bare window %d KiB, qxlogin %d KiB\n' "$bare_m" "$login_m"
# What loading libcurl and its TLS libraries at start would cost: the program
# loads them on its first transfer, so here they are forced in with LD_PRELOAD.
curl_lib=$(ldconfig -p | awk '/libcurl\.so\.4 / {print $NF; exit}')
if [ -n "$curl_lib" ]; then
  read -r curl_t _ < <(LD_PRELOAD="$curl_lib" QXLOGIN_EXIT_WHEN_SHOWN=1 "$bin/qxbench" "$runs" "$work/root/COMMON/qxlogin" 2>/dev/null)
  printf '  qxlogin, libcurl at start  %6.1f ms (median of %d, not interleaved)  ratio %.2f to the bare window\n' "$(echo "$curl_t * 1000" | bc -l)" "$runs" \
    "$(echo "$curl_t / $bare_t" | bc -l)"
fi
