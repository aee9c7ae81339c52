#!/usr/bin/env bash
# Installs what is missing, builds trx with warnings as errors and runs the whole test suite.
# Usage: scripts/test.sh [build-dir] [extra cmake -D options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-test}
shift || true
"$here/scripts/deps.sh"
"$here/scripts/build.sh" "$dir" -DTRX_WERROR=ON -DBUILD_TESTING=ON "$@"
cd "$dir"
# The tests mostly wait on the disk and on child processes: twice as many at a time as cores.
ctest --output-on-failure -j$((2 * $(nproc))) --timeout 600
