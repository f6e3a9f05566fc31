#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run its
# network lab. Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config ninja-build git python3 jq
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev
  libboost-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libisal-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 iputils-ping nftables iptables libnetfilter-queue-dev libmnl-dev procps psmisc
  prometheus  # for promtool, which checks the server's metrics exposition
  stress-ng   # CPU hog of scripts/repro_under_load.sh
  linux-perf  # profiles of the programs in the lab
  nodejs chromium firefox-esr  # the dashboard's browser tests
  openssl     # the independent check of the QUIC certificate fingerprints
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
else
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Installing the prometheus package must not start its daemon (only promtool is wanted):
  # a policy that refuses service starts is in force for the install alone.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  trap 'if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi' EXIT
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's npm, unless the installed Node.js brings its own.
if ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# npm packages of the browser tests, pinned by their lock file, into the git-ignored
# tests/browser/node_modules. The browsers are Debian's: puppeteer downloads none.
browser_tests="$(dirname "$0")/../tests/browser"
if ! cmp -s "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"; then
  echo "deps: installing the browser tests' npm packages"
  (cd "$browser_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund &&
    cp package-lock.json node_modules/.installed-lock.json)
fi

# The npm packages the tests use as reference implementations (tests/tools/package.json: the
# RaptorQ codec, and `ws`, the WebSocket client that reads the client's metrics feed),
# installed into tests/tools/node_modules (not tracked).
tools="$(cd "$(dirname "$0")/../tests/tools" && pwd)"
if [ ! -f "$tools/node_modules/raptorq/raptorq_bg.wasm" ] || [ ! -f "$tools/node_modules/ws/package.json" ]; then
  echo "deps: installing the npm packages of tests/tools"
  (cd "$tools" && npm install --no-audit --no-fund --loglevel=error)
fi
