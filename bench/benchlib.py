"""What the Python benchmarks beside this file share: CPU lists as taskset
takes them, and a free loopback port."""
import socket


def parse_cpus(text):
    """The CPUs of a list such as "0,1" or "2-5,8", in order."""
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
