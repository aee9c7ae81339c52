#!/usr/bin/env bash
# Installs what is missing, builds trx and runs it with the arguments given.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh" "$here/build" -DBUILD_TESTING=OFF >&2
exec "$here/build/trx" "$@"
