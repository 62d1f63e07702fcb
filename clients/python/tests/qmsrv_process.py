"""A qmsrv process for tests: started on a free loopback port with its own configuration, log
folder and SQLite folder; QMSRV names the executable (default: the build folder's)."""

from __future__ import annotations

import os
import pathlib
import random
import signal
import socket
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]


_handed_out: set[int] = set()


def _free_port() -> int:
    """A port free a moment ago, drawn below the kernel's range for the local ends of outgoing
    connections: a port from that range may be taken by any connection before qmsrv binds it."""
    try:
        low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(1000):
        port = random.randint(10000, max(11000, low - 1))
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port")


class Server:
    """One qmsrv process with the given extra configuration lines."""

    def __init__(self, folder: pathlib.Path, config: str = ""):
        self.port = _free_port()
        self.folder = folder
        exe = os.environ.get("QMSRV", str(ROOT / "build" / "src" / "service" / "qmsrv"))
        conf = folder / "qmsrv.conf"
        conf.write_text("Port=%d\nBind=127.0.0.1\n%s" % (self.port, config))
        env = dict(os.environ, HOME=str(folder), XDG_DATA_HOME=str(folder / "data"))
        self.process = subprocess.Popen(
            [exe, "--config", str(conf), "--user-log", "--sqlite-folder", str(folder / "db")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("qmsrv (%s) did not start" % exe)
                time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
