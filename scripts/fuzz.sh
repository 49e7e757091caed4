#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a long while over its own working
# corpus in build/fuzz/long/<target>, which starts from the committed seeds and keeps what
# earlier runs found. Inputs that break a target land in build/fuzz/long/<target>/artifacts.
# Usage: scripts/fuzz.sh [-t SECONDS] [-p] [target...]
#   -t SECONDS  time per target (default 600)
#   -p          run the targets at the same time instead of one after another
#   target      keys, width, style or frame (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=0
usage() { sed -n '5,8s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while getopts ":t:p" opt; do
  case $opt in
    t) [[ $OPTARG =~ ^[0-9]+$ && $OPTARG -gt 0 ]] || usage; seconds=$OPTARG ;;
    p) parallel=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(keys width style frame)
for t in "${targets[@]}"; do
  [[ -f fuzz/${t}_fuzzer.cc ]] || { echo "fuzz: no target '$t'" >&2; usage; }
done

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

declare -A dicts=([keys]=keys [width]=text [style]=text [frame]=frame)

run() {
  local t=$1 dir=build/fuzz/long/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n fuzz/corpus/"$t"/* "$dir/corpus/"
  echo "== $t: ${seconds}s, log in $dir/log"
  # The final stats and any failure go to the log; the exit status says which it was.
  if build/fuzz/fuzz/"${t}"_fuzzer -max_total_time="$seconds" -max_len=1024 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/dict/"${dicts[$t]}".dict \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1; then
    local runs
    runs=$(grep -m1 'stat::number_of_executed_units' "$dir/log" | awk '{print $2}')
    echo "== $t: passed, $runs runs"
  else
    echo "== $t: FAILED; input in $dir/artifacts, details in $dir/log" >&2
    grep -m2 -E '^\*\*\* (invariant|input)|ERROR: ' "$dir/log" >&2 || true
    return 1
  fi
}

failed=0
if [[ $parallel -eq 1 ]]; then
  pids=()
  for t in "${targets[@]}"; do run "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
else
  for t in "${targets[@]}"; do run "$t" || failed=1; done
fi
exit $failed
