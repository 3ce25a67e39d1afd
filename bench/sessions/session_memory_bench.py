#!/usr/bin/env python3
"""Memory of both processes, zarno and the core it launches, after a
2,000-message session, beside an empty session measured in the same run.
Goal: at most 24 MiB together after the long session.

For each case a fresh home is seeded through zarno-core's own RPC (the
transcript saved with agent.saveChatHistory and made current with
agent.switchSession), then zarno starts in a terminal, loads and shows that
session, sends one message (the model API, a local server here, refuses it
at once with HTTP 400, so the turn fails and the transcript, one message
longer, is saved again), and
after a second of rest the resident (VmRSS) and proportional (Pss, from
smaps_rollup) memory of both processes is read from /proc, with their peaks
(VmHWM).
Usage: session_memory_bench.py <zarno> <zarno-core>"""
import fcntl, http.server, json, os, pty, select, shutil, signal, socket, struct, subprocess, sys, tempfile, termios
import threading, time

NO_NET = {v: "http://127.0.0.1:9" for v in (
    "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "ZARNO_BINANCE_SPOT_URL",
    "ZARNO_BINANCE_USDM_URL", "ZARNO_BINANCE_COINM_URL", "ZARNO_BINANCE_WEB3_URL", "ZARNO_JUPITER_API_URL",
    "ZARNO_JUPITER_TOKENS_URL", "ZARNO_DEXSCREENER_URL", "SOLANA_RPC_URL")}
KEYS = {"BINANCE_API_KEY": "k", "BINANCE_SECRET": "s", "OPENAI_API_KEY": "o", "ZARNO_RPC_HOST": "127.0.0.1"}
THREAD = "0badc0de-0000-4000-8000-000000000001"
WORDS = ("BTC pulled back to the 20-day average while funding stayed flat; the order book shows bids "
         "stacked below, so a retest is likely before any breakout. ")


class RefusingModel(http.server.BaseHTTPRequestHandler):
    """Answers every request with HTTP 400, so a turn fails without retries."""

    def refuse(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = json.dumps({"error": {"message": "refused by the benchmark", "type": "invalid_request_error"}})
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())

    do_GET = do_POST = refuse

    def log_message(self, *args):
        pass


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def transcript(n):
    out = []
    for i in range(n):
        if i % 2 == 0:
            out.append({"content": f"What is the outlook for BTC/USDT today? ({i})", "role": "user",
                        "timestamp": 1700000000000})
        else:
            out.append({"completionMeta": "gpt-test - 4s", "content": WORDS * 2 + f"(answer {i})",
                        "role": "assistant", "timestamp": 1700000000000,
                        "tokenUsage": {"inputTokens": 900, "outputTokens": 120, "totalTokens": 1020}})
    return out


def call(port, method, params):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def seed(core, home, messages):
    """Stores `messages` as the current session through the core's RPC."""
    port = free_port()
    env = dict(os.environ, HOME=home, ZARNO_RPC_PORT=str(port), **NO_NET, **KEYS)
    env.pop("ZARNO_SESSION_DB_PATH", None)
    proc = subprocess.Popen([core], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home)
    try:
        deadline = time.time() + 20
        while True:
            if time.time() > deadline:
                raise SystemExit("zarno-core did not take the seeding calls")
            if port_open(port):
                answer = call(port, "agent.saveChatHistory", {"thread_id": THREAD, "messages": messages,
                                                              "revision": 1})
                if "result" in answer:
                    break
            time.sleep(0.05)  # the agent service starts in the background
        answer = call(port, "agent.switchSession", {"thread_id": THREAD})
        if "result" not in answer:
            raise SystemExit(f"agent.switchSession failed: {answer}")
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait()


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def read_until(fd, needles, seconds):
    """True when every one of `needles` appeared in the output in time."""
    out = b""
    deadline = time.time() + seconds
    while not all(n in out for n in needles) and time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.02)
        if r:
            try:
                out += os.read(fd, 1 << 16)
            except OSError:
                break
    return all(n in out for n in needles)


def drain(fd, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.02)
        if r:
            try:
                os.read(fd, 1 << 16)
            except OSError:
                return


def measure(zarno, core, n):
    home = tempfile.mkdtemp(prefix="zarno-mem-bench-")
    try:
        os.makedirs(f"{home}/.zarno")
        with open(f"{home}/.zarno/settings.json", "w") as f:
            json.dump({"binance": {"api_key": "k", "secret": "s"}, "agent": {"openai_api_key": "o"}}, f)
        messages = transcript(n)
        if messages:
            seed(core, home, messages)
        model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RefusingModel)
        threading.Thread(target=model.serve_forever, daemon=True).start()
        model_url = f"http://127.0.0.1:{model.server_address[1]}"
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["HOME"] = home
            os.environ.update(NO_NET)
            for v in ("ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL"):
                os.environ[v] = model_url
            for v in ("ZARNO_CONFIG_PATH", "ZARNO_DEV_CORE", "ZARNO_SESSION_DB_PATH"):
                os.environ.pop(v, None)
            os.chdir(home)
            os.execv(zarno, [zarno])
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        needles = [b"Type a message"] + ([f"(answer {n - 1})".encode()] if messages else [])
        if not read_until(fd, needles, 30):
            raise SystemExit("zarno did not draw its first frame with the stored session")
        drain(fd, 1.0)
        os.write(fd, b"what now?\r")
        drain(fd, 3.0)  # the turn fails at the closed model port; the transcript is saved
        kids = children(pid)
        if not kids:
            raise SystemExit("zarno has no core child")
        procs = {"zarno": pid, "core": kids[0]}
        figures = {name: (status_kib(p, "VmRSS"), pss_kib(p), status_kib(p, "VmHWM")) for name, p in procs.items()}
        os.write(fd, b"/quit\r")
        drain(fd, 0.5)
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
        model.shutdown()
        return figures
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    zarno, core = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    empty = measure(zarno, core, 0)
    full = measure(zarno, core, 2000)

    def line(label, figs):
        rss = sum(v[0] for v in figs.values())
        pss = sum(v[1] for v in figs.values())
        parts = ", ".join(f"{k} RSS {v[0] / 1024:.1f} PSS {v[1] / 1024:.1f} peak {v[2] / 1024:.1f}"
                          for k, v in figs.items())
        print(f"{label:28s} together RSS {rss / 1024:6.1f} MiB, PSS {pss / 1024:6.1f} MiB  ({parts})")
        return rss, pss

    print("memory of zarno and its core (MiB)")
    e_rss, e_pss = line("baseline: empty session", empty)
    f_rss, f_pss = line("2,000-message session", full)
    goal = 24 * 1024
    print(f"2,000 messages vs empty: RSS {f_rss / e_rss:.2f}x, PSS {f_pss / e_pss:.2f}x; "
          f"goal at most 24 MiB together: RSS {'met' if f_rss <= goal else 'missed'}, "
          f"PSS {'met' if f_pss <= goal else 'missed'}")


if __name__ == "__main__":
    main()
