#!/usr/bin/env bash
# End to end: zarno in a real terminal (tmux) with a settings file in a
# temporary HOME. Mode "launched": zarno starts its embedded core. Mode "dev":
# ZARNO_DEV_CORE=1 against a core that this script starts on 127.0.0.1:9100.
# Checks: the core answers, the user quits with "/quit", the terminal is back
# to normal (no alternate screen, no mouse capture, line mode with echo),
# "[zarno] core shutdown" is printed and no launched core is left behind.
set -euo pipefail
ZARNO=$1
CORE=$2
MODE=${3:-launched}

T=$(mktemp -d /tmp/zarno-e2e-XXXXXX)
SOCK="zarno-e2e-$$"
DEV_PID=""
cleanup() {
  tmux -L "$SOCK" kill-server 2>/dev/null || true
  if [[ -n "$DEV_PID" ]]; then kill "$DEV_PID" 2>/dev/null || true; fi
  rm -rf "$T" 2>/dev/null || { sleep 0.5; rm -rf "$T" 2>/dev/null; } || true
}
trap cleanup EXIT

tm() { tmux -L "$SOCK" "$@"; }
screen() { tm capture-pane -p -t e2e; }
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  screen 2>/dev/null || true
  exit 1
}
wait_for() {  # text, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if screen | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
wait_for_line() {  # extended regular expression for a whole line, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if screen | grep -qxE -- "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Every outside service points at a closed port on 127.0.0.1: no network.
NO_NET=""
for v in ANTHROPIC_BASE_URL OPENAI_BASE_URL OPENROUTER_BASE_URL ZARNO_BINANCE_SPOT_URL ZARNO_BINANCE_USDM_URL \
  ZARNO_BINANCE_COINM_URL ZARNO_BINANCE_WEB3_URL ZARNO_JUPITER_API_URL ZARNO_JUPITER_TOKENS_URL \
  ZARNO_DEXSCREENER_URL SOLANA_RPC_URL; do
  NO_NET="$NO_NET $v=http://127.0.0.1:9"
  export "$v=http://127.0.0.1:9"
done

mkdir -p "$T/.zarno"
cat >"$T/.zarno/settings.json" <<'JSON'
{"binance":{"api_key":"e2e-key","secret":"e2e-secret"},"agent":{"provider":"openai","openai_api_key":"sk-e2e"}}
JSON

DEV=""
if [[ "$MODE" == dev ]]; then
  if port_open 9100; then
    echo "SKIP: port 9100 is in use"
    exit 77
  fi
  DEV="ZARNO_DEV_CORE=1"
fi

tm -f /dev/null new-session -d -s e2e -x 100 -y 30 "env -u ZARNO_CONFIG_PATH -u ZARNO_DEV_CORE HOME=$T HISTFILE=/dev/null $DEV $NO_NET bash --norc --noprofile"
tm send-keys -t e2e "'$ZARNO'; echo EXIT=\$?; stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' '; echo; echo MODES-\$((40 + 2))" Enter

if [[ "$MODE" == dev ]]; then
  # The developer's core comes up a while after the front end started waiting.
  sleep 2
  screen | grep -qF "Type a message" && fail "the interface came up without a core"
  HOME="$T" ZARNO_RPC_PORT=9100 "$CORE" >"$T/dev-core.log" 2>&1 &
  DEV_PID=$!
fi

wait_for "Type a message" 30 || fail "the interface did not come up"
[[ "$(tm display -p -t e2e '#{alternate_on}')" == 1 ]] || fail "the interface is not on the alternate screen"
[[ "$(tm display -p -t e2e '#{mouse_sgr_flag}')" == 1 ]] || fail "mouse capture (SGR) is not on"

SHELL_PID=$(tm display -p -t e2e '#{pane_pid}')
ZARNO_PID=$(ps -o pid= --ppid "$SHELL_PID" | tr -d ' ' | head -1)
CORE_PID=""
if [[ "$MODE" == launched ]]; then
  CORE_PID=$(cat /proc/"$ZARNO_PID"/task/*/children 2>/dev/null | tr -d ' ')
  [[ -n "$CORE_PID" ]] || fail "no launched core process found"
  PORT=$(tr '\0' '\n' <"/proc/$CORE_PID/environ" | sed -n 's/^ZARNO_RPC_PORT=//p')
  [[ -n "$PORT" ]] || fail "the launched core has no port"
  ((PORT >= 9100)) || fail "the launched core's port comes from 9100 upward"
  TOKEN=$(tr '\0' '\n' <"/proc/$CORE_PID/environ" | sed -n 's/^ZARNO_RPC_TOKEN=//p')
  [[ ${#TOKEN} == 64 ]] || fail "the launched core has no access token"
else
  PORT=9100
fi

# The core answers a request.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
# A launched core wants its access token first.
[[ -n "${TOKEN:-}" ]] && printf '{"jsonrpc":"2.0","method":"rpc.authenticate","params":{"token":"%s"}}\n' "$TOKEN" >&3
printf '%s\n' '{"jsonrpc":"2.0","id":7,"method":"agent.status"}' >&3
read -r -t 10 ANSWER <&3 || fail "no answer from the core"
exec 3>&-
[[ "$ANSWER" == *'"id":7'* && "$ANSWER" == *'"result"'* ]] || fail "unexpected answer: $ANSWER"

# Ctrl+C stops only a streaming answer; "/quit" ends the interface.
tm send-keys -t e2e C-c
sleep 0.5
screen | grep -qE "^EXIT=" && fail "Ctrl+C without a streaming answer ended the interface"
tm send-keys -t e2e -l "/quit"
tm send-keys -t e2e Enter
wait_for_line "EXIT=[0-9]+" 30 || fail "zarno did not end after /quit"
wait_for_line "MODES-42" 30 || fail "the terminal modes were not reported"
OUT=$(screen)
grep -qx "EXIT=0" <<<"$OUT" || fail "exit status is not 0"
grep -qx "\[zarno\] core shutdown" <<<"$OUT" || fail "no shutdown line"
grep -qx "icanon echo *" <<<"$OUT" || fail "terminal left in raw mode: $(grep -E 'icanon|echo' <<<"$OUT")"
[[ "$(tm display -p -t e2e '#{alternate_on}')" == 0 ]] || fail "alternate screen still on"
[[ "$(tm display -p -t e2e '#{mouse_any_flag}#{mouse_sgr_flag}')" == 00 ]] || fail "mouse capture still on"
[[ "$(tm display -p -t e2e '#{cursor_flag}')" == 1 ]] || fail "cursor still hidden"
if [[ "$MODE" == launched ]]; then
  grep -qF "[zarno] spawned bundled core, logs at ~/.zarno/logs/core.log" <<<"$OUT" || fail "no start line"
  if kill -0 "$CORE_PID" 2>/dev/null; then fail "core process $CORE_PID left behind"; fi
  grep -qF "JSON-RPC Server listening on 127.0.0.1:$PORT" "$T/.zarno/logs/core.log" || fail "core.log lacks the banner"
else
  [[ "$(grep -cx "\[zarno\] connected to dev core at 127.0.0.1:9100" <<<"$OUT")" == 1 ]] || fail "not one dev core line"
  kill -0 "$DEV_PID" 2>/dev/null || fail "the developer's core must keep running"
fi
if grep -qF -- "e2e-secret" <<<"$OUT"; then fail "a secret reached the terminal"; fi
echo "PASS ($MODE)"
