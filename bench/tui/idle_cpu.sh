#!/usr/bin/env bash
# CPU share of an idle zarno (main screen with a transcript) beside the start
# screen's animation and the launched core, measured in the same run.
# Usage: bench/tui/idle_cpu.sh <build dir> [seconds]
set -euo pipefail
build="${1:-build}"; seconds="${2:-10}"
exec python3 "$(dirname "$0")/idle_cpu.py" "$build/src/tui/zarno" "$seconds"
