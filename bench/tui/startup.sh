#!/usr/bin/env bash
# zarno start -> core accepting -> first frame, and idle peak memory, beside
# zarno-core's own start-up measured in the same run.
# Usage: bench/tui/startup.sh <build dir> [runs]
set -euo pipefail
build="${1:-build}"; runs="${2:-10}"
exec python3 "$(dirname "$0")/startup_bench.py" "$build/src/tui/zarno" "$build/src/core/zarno-core" "$runs"
