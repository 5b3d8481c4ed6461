#!/usr/bin/env bash
# Writes config.toml from config.example.toml with a freshly generated user ID.
set -euo pipefail
out=${1:-config.toml}
[ -e "$out" ] && exit 0
uid=$(cat /proc/sys/kernel/random/uuid)
sed "s/__GENERATED_UUID__/$uid/" config.example.toml > "$out"
echo "wrote $out with the new user ID $uid"
