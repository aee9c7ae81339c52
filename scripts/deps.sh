#!/usr/bin/env bash
# Installs the Debian packages trx builds and tests against, only those missing.
set -euo pipefail
# Everything this script and the package tools print is diagnostics: callers such as run.sh keep
# standard output for trx's own output.
exec 1>&2

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libxxhash-dev libcurl4-openssl-dev liburing-dev libgtest-dev
  clang clang-format
  python3-pytest attr acl xxhash mount util-linux e2fsprogs fuse3 libfuse3-dev openssl
  groff-base man-db
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(rsync rclone fio)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
