#!/usr/bin/env bash
# Prints how many compiles may run at once here: one per core, and no more than the available
# memory holds. A sanitizer compile takes up to about 2.5 GB, a Release one about 2 GB, and the
# heaviest file of each build more than that, so room is kept for that one first.
# Usage: scripts/jobs.sh release|asan
set -euo pipefail
case "${1:-release}" in
  asan) per_job_mb=2500 heaviest_mb=2000 ;;
  *) per_job_mb=2000 heaviest_mb=1500 ;;
esac
cores=$(nproc)
avail_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
# A memory limit on the cgroup (containers, CI runners; v2 or v1 layout) counts as well.
for pair in /sys/fs/cgroup/memory.max:/sys/fs/cgroup/memory.current \
            /sys/fs/cgroup/memory/memory.limit_in_bytes:/sys/fs/cgroup/memory/memory.usage_in_bytes; do
  limit=${pair%%:*} used=${pair#*:}
  [ -r "$limit" ] && [ -r "$used" ] || continue
  limit=$(cat "$limit") used=$(cat "$used")
  [ "$limit" = max ] || [ ${#limit} -gt 15 ] && continue  # no limit (v1 shows a huge number)
  cg_mb=$(( (limit - used) / 1048576 ))
  [ "$cg_mb" -lt "$avail_mb" ] && avail_mb=$cg_mb
done
jobs=$(( 1 + (avail_mb - heaviest_mb) / per_job_mb ))
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
