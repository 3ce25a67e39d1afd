#!/usr/bin/env python3
"""zarno start-up: process start -> launched core accepting connections ->
first frame drawn, and the idle peak memory of zarno and of its core.
Baseline, measured in the same run: zarno-core started directly (in the
same way, through a terminal), until it accepts connections. Goals: first
frame under 150 ms and at most 0.5x the baseline (the interface draws while
its core starts). Also shown: the first launch of a build, which writes the
core out.
Usage: startup_bench.py <zarno> <zarno-core> [runs]"""
import fcntl, json, os, pty, select, shutil, signal, socket, struct, subprocess, sys, tempfile, termios, time


# Outside services point at a closed local port; the baseline core gets the
# same variables as the launched one, so both do the same start-up work.
NO_NET = {v: "http://127.0.0.1:9" for v in (
    "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "ZARNO_BINANCE_SPOT_URL",
    "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL", "ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL",
    "ZARNO_JUPITER_TOKENS_URL", "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL")}
SETTINGS_ENV = {"BINANCE_API_KEY": "k", "BINANCE_SECRET": "s", "OPENAI_API_KEY": "o", "ZARNO_EMBEDDED": "1",
                "ZARNO_RPC_HOST": "127.0.0.1"}


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def core_port(zarno_pid):
    """The port zarno gave its core, from the core's environment; None until
    the core has been spawned."""
    for child in children(zarno_pid):
        try:
            with open(f"/proc/{child}/environ", "rb") as f:
                for var in f.read().split(b"\0"):
                    if var.startswith(b"ZARNO_RPC_PORT="):
                        return int(var.split(b"=", 1)[1])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return None


def run_zarno(zarno, home):
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["HOME"] = home
        os.environ.update(NO_NET)
        os.environ.pop("ZARNO_CONFIG_PATH", None)
        os.environ.pop("ZARNO_DEV_CORE", None)
        os.execv(zarno, [zarno])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    out = b""
    core_ready = frame = port = None
    deadline = start + 30
    # The core's port is polled alone, as the baseline's is: sweeping every
    # port zarno might pick would make each check (and so the frame's
    # detection) slower than the baseline's.
    while frame is None and time.perf_counter() < deadline:
        if core_ready is None:
            if port is None:
                port = core_port(pid)
            if port is not None and port_open(port):
                core_ready = time.perf_counter()
        r, _, _ = select.select([fd], [], [], 0.0005)
        if r:
            out += os.read(fd, 65536)
            if b"Type a message" in out:
                frame = time.perf_counter()
    if frame is None:
        raise SystemExit("zarno did not draw its first frame:\n" + out.decode(errors="replace"))
    time.sleep(1.0)
    core = children(pid)
    mem = (peak_kib(pid), peak_kib(core[0]) if core else 0)
    os.write(fd, b"/quit\r")
    os.waitpid(pid, 0)
    os.close(fd)
    if core_ready is None:
        core_ready = frame
    return (core_ready - start) * 1000, (frame - start) * 1000, mem


def run_core(core, home):
    """Started the way zarno is (pty.fork, then exec), so that both figures
    carry the same cost of starting a process from here: pty.fork takes
    about 1.7 ms longer than subprocess.Popen before the program runs."""
    port = 20000 + os.getpid() % 20000
    while port_open(port):
        port += 1
    env = dict(os.environ, HOME=home, ZARNO_RPC_PORT=str(port), **NO_NET, **SETTINGS_ENV)
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execve(core, [core], env)
    while not port_open(port):
        time.sleep(0.0005)
    ready = (time.perf_counter() - start) * 1000
    os.kill(pid, signal.SIGINT)
    os.waitpid(pid, 0)
    os.close(fd)
    return ready


def main():
    zarno, core = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    home = tempfile.mkdtemp(prefix="zarno-bench-")
    try:
        os.makedirs(f"{home}/.zarno")
        with open(f"{home}/.zarno/settings.json", "w") as f:
            json.dump({"binance": {"api_key": "k", "secret": "s"}, "agent": {"openai_api_key": "o"}}, f)
        # The launcher keeps one copy of the core per build; removing it makes
        # a launch write the core out as the first launch of a build does.
        cores = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(zarno))), "runtime", "cores")
        base, ready, frame, first, mem = [], [], [], [], None
        for _ in range(runs):
            base.append(run_core(core, home))
            r, f, mem = run_zarno(zarno, home)
            ready.append(r)
            frame.append(f)
            shutil.rmtree(cores, ignore_errors=True)
            first.append(run_zarno(zarno, home)[1])
        med = lambda xs: sorted(xs)[len(xs) // 2]
        b, r, f = med(base), med(ready), med(frame)
        print(f"median of {runs} runs")
        print(f"baseline zarno-core alone, start -> accepting: {b:7.1f} ms")
        print(f"zarno start -> core accepting:                 {r:7.1f} ms  ratio {r / b:.2f}")
        print(f"zarno start -> first frame drawn:              {f:7.1f} ms  ratio {f / b:.2f}  (goal < 150 ms: "
              f"{'met' if f < 150 else 'missed'})")
        w = med(first)
        print(f"first launch of a build (writes the core):     {w:7.1f} ms  ratio {w / b:.2f}")
        print(f"goal: first frame at most 0.5x the baseline:   {'met' if f / b <= 0.5 else 'missed'}")
        print(f"idle peak memory: zarno {mem[0]} KiB, its core {mem[1]} KiB")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
