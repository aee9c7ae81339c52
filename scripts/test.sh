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
ctest --output-on-failure -j"$(nproc)" --timeout 600
