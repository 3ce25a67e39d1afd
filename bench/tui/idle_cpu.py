#!/usr/bin/env python3
"""CPU share of an idle zarno: the main screen with a transcript and nothing
happening (goal: under 0.3% of a core) and the start screen with its
particle animation (goal: at most 0.5%), both with the sidebar hidden, beside
the launched core, measured in the same run.
zarno runs on a pseudo-terminal with its embedded core; outside services point
at a closed local port, so the one message sent ends at once with an error
answer and leaves a two-entry transcript on the screen. Without the network
the sidebar waits for market data with a moving spinner, so the idle figure is
taken with the sidebar hidden (Ctrl+B); the figure with it is shown too.
Usage: idle_cpu.py <zarno> [seconds]"""
import os, pty, select, shutil, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import NO_NET, children, port_open  # noqa: E402
import fcntl, json, struct, termios  # noqa: E402


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class Terminal:
    def __init__(self, zarno, home):
        self.out = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["HOME"] = home
            os.environ.update(NO_NET)
            os.environ.pop("ZARNO_CONFIG_PATH", None)
            os.environ.pop("ZARNO_DEV_CORE", None)
            os.execv(zarno, [zarno])
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))

    def pump(self, seconds, until=None):
        """Reads the screen output for `seconds`, or until `until` appears."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    self.out += os.read(self.fd, 65536)
                except OSError:
                    return False
                if until and until in self.out:
                    return True
        return until is None

    def share(self, seconds):
        """CPU share of zarno and of its core over `seconds` (percent of one core)."""
        core = children(self.pid)
        pids = [self.pid] + core[:1]
        before = [cpu_ns(p) for p in pids]
        start = time.monotonic()
        self.pump(seconds)
        wall = (time.monotonic() - start) * 1e9
        after = [cpu_ns(p) for p in pids]
        shares = [100.0 * (a - b) / wall for a, b in zip(after, before)]
        return shares[0], shares[1] if len(shares) > 1 else 0.0

    def quit(self):
        os.write(self.fd, b"/quit\r")
        self.pump(5)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def main():
    zarno = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    home = tempfile.mkdtemp(prefix="zarno-idle-")
    try:
        os.makedirs(f"{home}/.zarno")
        with open(f"{home}/.zarno/settings.json", "w") as f:
            json.dump({"binance": {"api_key": "k", "secret": "s"}, "agent": {"openai_api_key": "o"}}, f)
        t = Terminal(zarno, home)
        if not t.pump(30, b"Type a message"):
            raise SystemExit("zarno did not draw its first frame:\n" + t.out.decode(errors="replace"))
        os.write(t.fd, b"\x02")  # Ctrl+B hides the sidebar: only the particles move
        t.pump(3)
        start_zarno, start_core = t.share(seconds)
        os.write(t.fd, b"\x02")  # and shows it again
        for ch in b"hello":
            os.write(t.fd, bytes([ch]))
        os.write(t.fd, b"\r")
        if not t.pump(30, b"failed"):
            raise SystemExit("the message got no answer:\n" + t.out.decode(errors="replace")[-2000:])
        t.pump(2)
        side_zarno, side_core = t.share(seconds)
        os.write(t.fd, b"\x02")  # Ctrl+B hides the sidebar
        t.pump(3)
        idle_zarno, idle_core = t.share(seconds)
        t.quit()
        print(f"CPU share over {seconds:.0f} s, percent of one core")
        print(f"start screen, particles moving:           zarno {start_zarno:6.2f} %, its core {start_core:5.2f} %  "
              f"(goal at most 0.5 %: {'met' if start_zarno <= 0.5 else 'missed'})")
        print(f"transcript, sidebar waiting for data:     zarno {side_zarno:6.2f} %, its core {side_core:5.2f} %  "
              f"(its spinners move: no market data without the network)")
        print(f"idle main screen with a transcript:       zarno {idle_zarno:6.2f} %, its core {idle_core:5.2f} %  "
              f"ratio {idle_zarno / start_zarno if start_zarno else 0:.2f}  "
              f"(goal < 0.3 %: {'met' if idle_zarno < 0.3 else 'missed'})")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
