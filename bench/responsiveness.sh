#!/usr/bin/env bash
# How long a screen reader's question (an accessible name, posted to the
# user-interface thread from another thread) waits for its answer: with the
# event loop idle (the reference), during the 2-second pause after single
# sign-on and during an installer run that downloads 64 MiB from qxdevhost,
# the first two with the program's event-loop waits and with the former sliced
# sleeps, and during a host exchange whose answer takes 2 seconds.
# Uses the offscreen platform unless there is a display. Needs a built tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
"$bin/bench_responsiveness" resources/deployment.ini "$work/run"
