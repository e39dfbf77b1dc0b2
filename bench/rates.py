#!/usr/bin/env python3
"""CPU per request at fixed request rates, the agent beside nginx.

Each server in turn is started fresh on the server CPUs and offered each rate
for a while by h2load (HTTP/1.1, keep-alive, --rps), round after round. The
CPU time of the server's threads comes from /proc/PID/task/*/schedstat, in
nanoseconds, and the wake-ups from their voluntary context switches. Then the
agent is left idle: its context switches over a span fresh and after a load.
Run by bench/rates.sh, which installs what is missing.

  rates.py AGENT [--rates 100,1000,10000,40000] [--seconds 10] [--rounds 5]
      [--idle-seconds 60] [--server-cpus 0,1] [--client-cpus 2,3] [--json FILE]
"""
import argparse
import json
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

NGINX_CONF = """daemon off;
worker_processes 2;
pid {dir}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    server_tokens off;
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /health {{
            default_type "text/plain; charset=utf-8";
            add_header Access-Control-Allow-Origin "*";
            add_header Access-Control-Allow-Methods "GET, OPTIONS";
            add_header Access-Control-Allow-Headers "Content-Type";
            return 200 '{body}\\n';
        }}
    }}
}}
"""


def progress(text):
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


class Server:
    """One server process (and its children, for nginx's workers), started
    on the server CPUs and stopped by its pid."""

    def __init__(self, name, argv, env, cwd, cpus):
        self.name = name
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(cwd, name + ".stderr"), "ab"),
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))

    def wait_ready(self, port, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise SystemExit("%s exited with status %s" % (self.name, self.proc.returncode))
            if get_health(port, timeout=0.5) is not None:
                return
            time.sleep(0.01)
        raise SystemExit("%s gave no 200 to GET /health within %.0f s" % (self.name, timeout))

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def counters(self):
        """(CPU ns, voluntary switches, involuntary switches) over all threads."""
        ns = vol = invol = 0
        for pid in self.pids():
            try:
                tids = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for tid in tids:
                base = "/proc/%d/task/%s/" % (pid, tid)
                try:
                    with open(base + "schedstat") as f:
                        ns += int(f.read().split()[0])
                    with open(base + "status") as f:
                        for line in f:
                            if line.startswith("voluntary_ctxt_switches"):
                                vol += int(line.split()[1])
                            elif line.startswith("nonvoluntary_ctxt_switches"):
                                invol += int(line.split()[1])
                except OSError:
                    pass
        return ns, vol, invol

    def stop(self):
        if self.proc.poll() is None:
            kids = children(self.proc.pid)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
            for kid in kids:  # nginx's workers, should any outlive their master
                try:
                    os.kill(kid, signal.SIGKILL)
                except OSError:
                    pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.server_cpus = parse_cpus(args.server_cpus)
        self.client_cpus = parse_cpus(args.client_cpus)
        self.work = tempfile.mkdtemp(prefix="rates-")
        self.sock = os.path.join(self.work, "docker.sock")
        self.docker = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_docker.py"), self.sock],
                                       stdin=subprocess.DEVNULL)
        self.body = None
        # The agent's inventory asks the daemon at start: it must be there.
        for _ in range(500):
            if os.path.exists(self.sock):
                break
            time.sleep(0.01)
        else:
            self.close()
            raise SystemExit("the stand-in Docker daemon did not start")

    def close(self):
        self.docker.terminate()
        self.docker.wait(5)
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, name):
        port = free_port()
        if name == "agent":
            cwd = os.path.join(self.work, "agent")
            os.makedirs(cwd, exist_ok=True)
            open(os.path.join(cwd, ".env"), "w").close()
            env = dict(PATH=os.environ.get("PATH", "/usr/bin:/bin"), PORT=str(port), LOG_LEVEL="Warn",
                       DOCKER_HOST="unix://" + self.sock, **CORS)
            server = Server(name, [self.args.agent], env, cwd, self.server_cpus)
        else:
            cwd = os.path.join(self.work, "nginx")
            os.makedirs(cwd, exist_ok=True)
            body = self.body.decode().rstrip("\n").replace("\\", "\\\\").replace("'", "\\'")
            with open(os.path.join(cwd, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(dir=cwd, port=port, body=body))
            server = Server(name, [shutil.which("nginx") or "/usr/sbin/nginx", "-p", cwd, "-c",
                                   os.path.join(cwd, "nginx.conf"), "-e", "stderr"],
                            {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, cwd, self.server_cpus)
        try:
            server.wait_ready(port)
        except BaseException:
            server.stop()
            raise
        if name == "agent" and self.body is None:
            self.body = get_health(port, timeout=0.5)  # nginx answers with the very same body
        return server, port

    def offer(self, server, port, rate):
        clients = max(4, -(-rate // 500))
        argv = ["h2load", "--h1", "-c", str(clients), "--rps", str(max(1, rate // clients)),
                "-D", str(self.args.seconds), "http://127.0.0.1:%d/health" % port]
        c0 = server.counters()
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=self.args.seconds + 60,
                             preexec_fn=lambda: os.sched_setaffinity(0, self.client_cpus)).stdout
        c1 = server.counters()
        if server.proc.poll() is not None:
            raise SystemExit("%s exited during the run with status %s" % (server.name, server.proc.returncode))
        done = ok = 0
        for line in out.splitlines():
            if line.startswith("requests:"):
                words = line.replace(",", "").split()
                done, ok = int(words[5]), int(words[7])
        n = max(done, 1)
        return {"rate": rate, "clients": clients, "requests": done, "succeeded": ok,
                "cpu_us_per_req": (c1[0] - c0[0]) / 1e3 / n,
                "wakeups_per_req": (c1[1] - c0[1]) / n, "preempted_per_req": (c1[2] - c0[2]) / n}

    def idle(self, server, label):
        c0 = server.counters()
        time.sleep(self.args.idle_seconds)
        c1 = server.counters()
        r = {"when": label, "seconds": self.args.idle_seconds, "switches": (c1[1] - c0[1]) + (c1[2] - c0[2]),
             "cpu_us": (c1[0] - c0[0]) / 1e3}
        progress("idle %-28s %d context switches, %.0f µs of CPU in %d s"
                 % (label, r["switches"], r["cpu_us"], r["seconds"]))
        return r


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("agent")
    p.add_argument("--rates", default="100,1000,10000,40000")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--idle-seconds", type=int, default=60, help="0 skips the idle measure")
    p.add_argument("--server-cpus", default="0,1")
    p.add_argument("--client-cpus", default="2,3")
    p.add_argument("--json")
    a = p.parse_args()
    a.agent = os.path.abspath(a.agent)
    rates = [int(x) for x in a.rates.split(",")]
    names = ["agent", "nginx"]

    def interrupted(signum, _frame):
        raise SystemExit("interrupted by signal %d: the servers are stopped" % signum)
    # Started in the background, the run ignores SIGINT unless told otherwise.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    bench = Bench(a)
    rows, idle = [], []
    os.sched_setaffinity(0, bench.client_cpus)
    try:
        for rnd in range(a.rounds):
            for name in names:
                server, port = bench.start(name)
                try:
                    for rate in rates:
                        r = bench.offer(server, port, rate)
                        r.update(server=name, round=rnd + 1)
                        rows.append(r)
                        progress("round %d  %-6s %6d req/s offered: %7d answered, %6.1f µs/req, %.3f wake-ups/req"
                                 % (rnd + 1, name, rate, r["succeeded"], r["cpu_us_per_req"], r["wakeups_per_req"]))
                finally:
                    server.stop()
        if a.idle_seconds > 0:
            server, port = bench.start("agent")
            try:
                time.sleep(1)
                idle.append(bench.idle(server, "fresh"))
                bench.offer(server, port, rates[-1])
                time.sleep(2)  # the memory trim after a burst, if any, comes within this
                idle.append(bench.idle(server, "after %d req/s" % rates[-1]))
            finally:
                server.stop()
    finally:
        bench.close()

    def med(name, rate, key):
        return statistics.median(r[key] for r in rows if r["server"] == name and r["rate"] == rate)

    print("| offered req/s | agent CPU µs/req | nginx CPU µs/req | agent ÷ nginx "
          "| agent wake-ups/req | nginx wake-ups/req |")
    print("|---:|---:|---:|---:|---:|---:|")
    for rate in rates:
        ag, ng = med("agent", rate, "cpu_us_per_req"), med("nginx", rate, "cpu_us_per_req")
        print("| %s | %.1f | %.1f | **%.2f** | %.3f | %.3f |"
              % ("{:,}".format(rate), ag, ng, ag / ng, med("agent", rate, "wakeups_per_req"),
                 med("nginx", rate, "wakeups_per_req")))
    print("\nMedians of %d rounds of %d s; servers on CPUs %s, h2load on %s."
          % (a.rounds, a.seconds, a.server_cpus, a.client_cpus))
    for r in idle:
        print("Agent idle %d s, %s: %d context switches." % (r["seconds"], r["when"], r["switches"]))
    failed = [r for r in rows if r["succeeded"] < r["requests"] or r["requests"] == 0]
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"settings": vars(a), "rows": rows, "idle": idle}, f, indent=1)
    if failed:
        print("\nFAILED requests in %d runs" % len(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
