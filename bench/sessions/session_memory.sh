#!/usr/bin/env bash
# Memory of zarno and its core together after a 2,000-message session,
# beside an empty session measured in the same run.
# Usage: bench/sessions/session_memory.sh <build dir>
set -euo pipefail
build="${1:-build}"
exec python3 "$(dirname "$0")/session_memory_bench.py" "$build/src/tui/zarno" "$build/src/core/zarno-core"
