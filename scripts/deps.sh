#!/usr/bin/env bash
# Installs the Debian packages ferry builds, tests and benchmarks with, when any is missing.
set -euo pipefail
pkgs=(build-essential cmake g++ make git pkg-config ca-certificates openssl curl
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
      libtomlplusplus-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
      libjemalloc-dev v2ray socat procps util-linux iproute2 python3 libcap2-bin)
# The deployment tests: nginx as the TLS front, promtool for the metrics, systemd-analyze for the unit,
# logrotate for the rotation block of docs/deploy.md, strace for the system calls the unit allows.
pkgs+=(nginx prometheus systemd logrotate strace)
# The clang builds (make fuzz, make test-clang): clang with libFuzzer and the sanitizer runtimes.
if [ "${FERRY_DEPS_FUZZ:-0}" = 1 ]; then pkgs+=(clang-14 libclang-rt-14-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
