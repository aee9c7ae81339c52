#!/usr/bin/env bash
# Checks the lock annotations: runs clang's thread-safety analysis (syntax only, no code
# generated) over every non-test source of a configured build, two files at a time.
# Usage: scripts/thread_safety.sh [build-dir]   (default: build/; any compiler, configured once)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}
db="$dir/compile_commands.json"
[[ -f "$db" ]] || { echo "thread_safety.sh: no $db (configure the build first)" >&2; exit 2; }
clang=${CLANGXX:-clang++}
command -v "$clang" >/dev/null || { echo "thread_safety.sh: $clang not found" >&2; exit 2; }

# One shell command per source: the build's own flags with the launcher, the compiler, the
# output and every warning option removed (the GCC ones mean nothing to clang), then the analysis.
# A unity build compiles batches of sources through generated files that include them; such a
# batch is analysed whole, as it is compiled, unless it holds tests only.
/usr/bin/python3 - "$db" "$here" "$clang" <<'PY' | xargs -d '\n' -P2 -n1 sh -c
import json, os, re, shlex, sys
db, root, clang = sys.argv[1], sys.argv[2], sys.argv[3]
tests = os.path.join(root, "tests") + os.sep

def batch_sources(path):
    """The sources a generated unity file includes."""
    with open(path) as f:
        return [os.path.normpath(m.group(1))
                for m in re.finditer(r'^#include "([^"]+)"', f.read(), re.M)]

for entry in json.load(open(db)):
    src = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if src.endswith(".cxx") and os.sep + "Unity" + os.sep in src:
        sources = batch_sources(src)
    elif src.endswith(".cc"):
        sources = [src]
    else:
        continue
    if all(s.startswith(tests) for s in sources):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    # Skip a launcher such as ccache: the compiler is the first word naming one.
    while args and os.path.basename(args[0]) in ("ccache", "sccache", "distcc"):
        args = args[1:]
    args = args[1:]
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = a != "-c"
            continue
        if a.startswith("-W") or a == src or a == entry["file"] or a in ("-MD", "-MMD"):
            continue
        kept.append(a)
    cmd = [clang, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"] + kept + [src]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(cmd))
PY
