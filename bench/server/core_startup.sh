#!/usr/bin/env bash
# Start-to-listening time and idle peak memory of zarno-core, beside the same
# figures for a minimal Asio echo server measured in the same run.
# Usage: core_startup.sh <zarno-core> <bench_echo_server> [runs]
set -euo pipefail
exec python3 "$(dirname "$0")/core_startup.py" "$@"
