#!/usr/bin/env bash
# Start-to-listening time and idle peak memory of zarno-core, beside the same
# figures for a minimal Asio echo server measured in the same run.
# Usage: core_startup.sh <zarno-core> <bench_echo_server> [runs]
set -euo pipefail
core="$1"; echo_bin="$2"; runs="${3:-10}"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# Every outside service points at a closed loopback port: the benchmark never
# leaves the machine, and the core's background warm-up fails at once.
closed="http://127.0.0.1:9"
for v in ANTHROPIC_BASE_URL OPENAI_BASE_URL OPENROUTER_BASE_URL ZARNO_BINANCE_SPOT_URL ZARNO_BINANCE_USDM_URL \
         ZARNO_BINANCE_COINM_URL ZARNO_BINANCE_WEB3_URL ZARNO_JUPITER_API_URL ZARNO_JUPITER_TOKENS_URL \
         ZARNO_DEXSCREENER_URL SOLANA_RPC_URL; do
  export "$v=$closed"
done

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

measure() {  # prints "<ms to listening> <peak KiB after 1 s idle>"
  local bin="$1" port
  port=$(( 20000 + RANDOM % 20000 ))
  local start end pid
  start=$(date +%s%N)
  HOME="$home" ZARNO_RPC_PORT="$port" "$bin" >/dev/null 2>&1 &
  pid=$!
  until port_open "$port"; do sleep 0.001; done
  end=$(date +%s%N)
  sleep 1
  local hwm
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000 )) $hwm"
}

sum_core_us=0; sum_echo_us=0; core_kib=0; echo_kib=0
for _ in $(seq "$runs"); do
  read -r us kib < <(measure "$core"); sum_core_us=$((sum_core_us + us)); core_kib=$kib
  read -r us kib < <(measure "$echo_bin"); sum_echo_us=$((sum_echo_us + us)); echo_kib=$kib
done
awk -v c="$sum_core_us" -v e="$sum_echo_us" -v n="$runs" -v ck="$core_kib" -v ek="$echo_kib" 'BEGIN {
  printf "start to listening: zarno-core %.2f ms, echo baseline %.2f ms, ratio %.2f\n", c/n/1000, e/n/1000, c/e
  printf "idle peak memory:   zarno-core %d KiB, echo baseline %d KiB, ratio %.2f\n", ck, ek, ck/ek
}'
