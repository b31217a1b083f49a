#!/usr/bin/env bash
# Installs the Debian development packages of the engines that the benchmark
# compares velk with, and only those that are missing. The package index is
# refreshed once, and only when something has to be installed. (The build's
# own packages are scripts/setup.sh's.)
set -euo pipefail
needed=(libsqlite3-dev liblmdb-dev libdb5.3-dev)
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
