#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine (only when run as root).
set -euo pipefail
# dpkg-dev and mandoc: the Debian package check (dpkg-shlibdeps) and the manual pages' lint.
need=(cmake g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
      lrzsz tmux ser2net dpkg-dev mandoc)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "deps: missing packages (install them as root): ${missing[*]}" >&2
  fi
fi
