#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS each, all at once, and fails when any of them found a
# crash, a sanitizer report, a leak or a hang. Usage: fuzz/run.sh BUILD_DIR SECONDS
# Each target starts from its committed seeds and regression inputs (read only) plus what earlier
# runs found (BUILD_DIR/fuzz-work/<target>); crash inputs land in BUILD_DIR/fuzz-artifacts/<target>/.
set -uo pipefail
build=${1:?build dir}
seconds=${2:?seconds}
src="$(cd "$(dirname "$0")" && pwd)"
list="$build/fuzz_targets.txt"
[ -f "$list" ] || { echo "no $list: configure with -DFERRY_FUZZ=ON first" >&2; exit 2; }
mapfile -t targets < "$list"

pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  art="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$art" "$build/fuzz-logs"
  dirs=("$work" "$src/corpus/$t")
  [ -d "$src/regressions/$t" ] && dirs+=("$src/regressions/$t")
  # -close_fd_mask=1: the targets drive diagnostics that ferry prints on standard output.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$art/" "${dirs[@]}" \
    > "$build/fuzz-logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-12s %8s %10s %8s %8s  %s\n' target seconds runs exec/s cov result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  log="$build/fuzz-logs/$t.log"
  runs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  result=ok
  if [ "$rc" -ne 0 ]; then result="FAILED (exit $rc)"; failed=1; fi
  printf '%-12s %8s %10s %8s %8s  %s\n' "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    art="$build/fuzz-artifacts/$t"
    compgen -G "$art/*" >/dev/null || continue
    echo "=== $t: $(ls "$art" | wc -l) artifact(s) in $art"
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written|input:' "$build/fuzz-logs/$t.log" | head -20
    for f in "$art"/*; do echo "$(basename "$f"): $(head -c 512 "$f" | od -An -tx1 | tr -d ' \n')"; done
  done
  echo "fuzzing found faults: add each input to fuzz/regressions/<target>/ once fixed" >&2
fi
exit "$failed"
