#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SEED_DIR WORK_DIR: a brief run over the seeds. New inputs
# go to WORK_DIR, so the committed seed corpus stays as it is.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
exec "$fuzzer" -max_total_time="${QX_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -timeout=10 \
     -artifact_prefix="$work/" "$work" "$seeds"
