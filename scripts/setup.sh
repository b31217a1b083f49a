#!/usr/bin/env bash
# Installs the Debian packages that building and testing velk needs, plus any
# package named on the command line, and only those that are missing. The
# package index is refreshed once, and only when something has to be
# installed.
set -euo pipefail
needed=(cmake g++ make libgtest-dev libgmock-dev libssl-dev openssl binutils
  python3 python3-venv python3-pip python3-setuptools python3-wheel python3-pytest "$@")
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
