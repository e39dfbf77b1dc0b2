#!/usr/bin/env python3
"""Start-up of the built agent: time from exec to the first complete 200
answer to GET /health, against the floor of the same measure (starting
`true` the same way and reaping it).

Each round starts `true` once and then every binary given once per log
level, each in a fresh directory with an empty .env, on a free loopback port,
with the stand-in daemon (bench/fake_docker.py, a process of its own) for
its inventory. The agent's process is placed on SERVER_CPUS at fork (no
taskset exec inside the measure); the poller stays on CLIENT_CPUS and tries
every quarter of a millisecond. One start of each that is not counted comes
first, to bring the binaries into the page cache. Every agent started is
stopped by its pid.

Usage: bench/startup.py [--runs N] [--levels Warn,Info] BIN [BIN ...]
(default BIN: build/release/src/main/hostagent). Giving a before and an after
binary interleaves their starts, so that both meet the same machine.
SERVER_CPUS and CLIENT_CPUS (taskset lists) as in bench/lib/agent.sh
(defaults 0,1 and 2-5)."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, get_health, parse_cpus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CORS = {"CORS_ORIGINS": "*", "CORS_METHODS": "GET, OPTIONS", "CORS_HEADERS": "Content-Type"}


class Runner:
    def __init__(self, server_cpus, client_cpus, docker_host, tmp):
        self.server_cpus, self.client_cpus = server_cpus, client_cpus
        self.docker_host, self.tmp = docker_host, tmp

    def spawn(self, argv, **kw):
        os.sched_setaffinity(0, self.server_cpus)
        try:
            t0 = time.perf_counter()
            return t0, subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **kw)
        finally:
            os.sched_setaffinity(0, self.client_cpus)

    def floor(self):
        t0, p = self.spawn(["true"])
        p.wait()  # blocking: with a timeout, Popen.wait polls with growing sleeps
        return (time.perf_counter() - t0) * 1e3

    def agent(self, binary, level):
        """Milliseconds from exec to the first answer."""
        work = tempfile.mkdtemp(dir=self.tmp)
        open(os.path.join(work, ".env"), "wb").close()
        port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(port),
               "DOCKER_HOST": self.docker_host, "LOG_LEVEL": level}
        env.update(CORS)
        with open(os.path.join(work, "stderr"), "ab") as err:
            t0, p = self.spawn([binary], cwd=work, env=env, stderr=err)
        try:
            end = time.monotonic() + 20
            while get_health(port) is None:
                if p.poll() is not None:
                    raise SystemExit("%s exited with status %s" % (binary, p.returncode))
                if time.monotonic() > end:
                    raise SystemExit("%s gave no answer within 20 s" % binary)
                time.sleep(0.00025)
            return (time.perf_counter() - t0) * 1e3
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=100, help="counted starts of each (100)")
    ap.add_argument("--levels", default="Warn,Info", help="LOG_LEVEL values, each a row (Warn,Info)")
    ap.add_argument("binaries", nargs="*")
    args = ap.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries or ["build/release/src/main/hostagent"]]
    for b in binaries:
        if not os.access(b, os.X_OK):
            raise SystemExit("%s is not an executable file (build first: cmake --build --preset release)" % b)
    levels = args.levels.split(",")

    tmp = tempfile.mkdtemp(prefix="startup-")
    sock = os.path.join(tmp, "docker.sock")
    daemon = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_docker.py"), sock],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        else:
            raise SystemExit("the stand-in daemon did not start")
        r = Runner(parse_cpus(os.environ.get("SERVER_CPUS", "0,1")), parse_cpus(os.environ.get("CLIENT_CPUS", "2-5")),
                   "unix://" + sock, tmp)
        os.sched_setaffinity(0, r.client_cpus)
        keys = [(b, lv) for b in binaries for lv in levels]
        for b, lv in keys:
            r.agent(b, lv)
        times = {k: [] for k in keys}
        floor = []
        for _ in range(args.runs):
            floor.append(r.floor())
            for k in keys:
                times[k].append(r.agent(*k))
    finally:
        daemon.terminate()
        daemon.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)

    fl = statistics.median(floor)
    print("exec to first answer, %d starts each; floor (`true`) %.3f ms median" % (args.runs, fl))
    print("| binary | LOG_LEVEL | median ms | over floor ms | p10 ms | p90 ms |")
    print("|---|---|---|---|---|---|")
    for (b, lv), t in times.items():
        dec = statistics.quantiles(t, n=10)
        med = statistics.median(t)
        print("| %s | %s | %.3f | %.3f | %.3f | %.3f |" % (b, lv, med, med - fl, dec[0], dec[-1]))


if __name__ == "__main__":
    main()
