#!/usr/bin/env python3
"""Start-to-listening time and idle peak memory of zarno-core, beside the same
figures for a minimal Asio echo server measured in the same run.

Each program is started as a new process (fork and exec) and the clock stops
at the first accepted connection; the port is tried every 0.2 ms, so the
measuring adds well under a millisecond to either figure. Runs alternate
between the two programs; the medians are compared. Goal: the core at most
1.5x the echo server.
Usage: core_startup.py <zarno-core> <bench_echo_server> [runs]"""
import os, signal, socket, subprocess, sys, tempfile, time, shutil

CLOSED = "http://127.0.0.1:9"
# Every outside service points at a closed loopback port: the benchmark never
# leaves the machine, and the core's background warm-up fails at once.
SERVICES = ("ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "ZARNO_BINANCE_SPOT_URL",
            "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL", "ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL",
            "ZARNO_JUPITER_TOKENS_URL", "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        s.settimeout(0.05)
        return s.connect_ex(("127.0.0.1", port)) == 0


def measure(program, home):
    """Milliseconds from the start of the process to an accepted connection,
    and the peak resident memory (KiB) after a second of idling."""
    port = free_port()
    env = dict(os.environ, HOME=home, ZARNO_RPC_PORT=str(port), **{v: CLOSED for v in SERVICES})
    start = time.perf_counter()
    child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not accepts(port):
        if child.poll() is not None:
            raise SystemExit(f"{program} ended before it listened (status {child.returncode})")
        time.sleep(0.0002)
    ready = (time.perf_counter() - start) * 1000
    time.sleep(1.0)
    with open(f"/proc/{child.pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    child.send_signal(signal.SIGTERM)
    child.wait()
    return ready, peak


def main():
    core, echo = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    home = tempfile.mkdtemp(prefix="zarno-start-")
    try:
        core_runs, echo_runs = [], []
        for _ in range(runs):
            core_runs.append(measure(core, home))
            echo_runs.append(measure(echo, home))
        med = lambda xs: sorted(xs)[len(xs) // 2]
        c, e = med([r for r, _ in core_runs]), med([r for r, _ in echo_runs])
        ck, ek = core_runs[-1][1], echo_runs[-1][1]
        print(f"median of {runs} runs")
        print(f"start to listening: zarno-core {c:.2f} ms, echo baseline {e:.2f} ms, ratio {c / e:.2f} "
              f"(goal at most 1.5: {'met' if c / e <= 1.5 else 'missed'})")
        print(f"idle peak memory:   zarno-core {ck} KiB, echo baseline {ek} KiB, ratio {ck / ek:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
