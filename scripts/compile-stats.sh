#!/usr/bin/env bash
# A compiler launcher that appends one line per compile to LOG: peak memory in KB, wall and
# user seconds, and the object file. For build figures:
#   cmake -S . -B build/x -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/compile-stats.sh;$PWD/build/x.stats"
#   sort -n build/x.stats | tail -3                         # the largest compiles
#   awk '{ s += $3 } END { print s }' build/x.stats         # compile CPU seconds in all
# Usage (by CMake): compile-stats.sh LOG COMPILER ARGS...
set -euo pipefail
log="$1"
shift
obj="" prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && obj="$a"
  prev="$a"
done
exec /usr/bin/time -a -o "$log" -f "%M %e %U $obj" "$@"
