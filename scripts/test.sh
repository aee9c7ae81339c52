#!/usr/bin/env bash
# Installs what is missing, builds trx with warnings as errors and runs the whole test suite.
# Usage: scripts/test.sh [build-dir] [extra cmake -D options...]
# CI runs this same command, so the flags below are the ones CI checks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-test}
shift || true
"$here/scripts/deps.sh"
# Most of the time goes into compiling the tests: light optimisation and no line tables (failures
# are read from the tests' output), each target's sources compiled in batches (a unity build, so
# GoogleTest's headers are parsed a few times instead of once per test file), and Ninja.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
"$here/scripts/build.sh" "$dir" -DTRX_WERROR=ON -DBUILD_TESTING=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0" -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "$@"
cd "$dir"
# The tests mostly wait on the disk and on child processes: twice as many at a time as cores.
ctest --output-on-failure -j$((2 * $(nproc))) --timeout 600
