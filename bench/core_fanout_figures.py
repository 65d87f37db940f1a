#!/usr/bin/env python3
"""The real core under load, with and without WebSocket readers, measured from /proc.

    bench/core_fanout_figures.py [--core PATH] [--rounds N] [--seconds S] [--clients N]

Starts VelkoraCore (default build/release/VelkoraCore) alone with a fresh HOME, in a network
namespace of its own: an extension registers ten devices of 1,000 LEDs and a Lua rainbow runs on
each at 60 frames a second, as in desktop_app_figures.py. Then, each round, for S seconds with no
client and for S seconds with N readers (default 4; each a process of its own that reads every
frame), it reports
  - the core's CPU time (utime + stime of all its threads) over the wall time: the share of one core;
  - the core's resident size (VmRSS) at the end of the window;
  - at every reader, the 99th percentile of the gap between two frames of one device, and the
    frame rate of its slowest device.
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_app_figures import DEVICES, Rpc, enter_private_network, fresh_home, install_load, rss_kib, shut_down_core  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reader(port, ready, start, stop, results):
    """Reads every frame until `stop`; between `start` and `stop` notes when each device's frames arrive."""
    rpc = Rpc(port)
    rpc.call("get_startup_status")  # answered: the connection is subscribed
    sock = rpc.sock
    sock.settimeout(0.2)
    buf, pos = bytearray(rpc.buffer), 0
    stamps = {}
    ready.set()
    marker = b'"port":"load:'
    while not stop.is_set():
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
        now = time.monotonic()
        recording = start.is_set()
        while True:
            if len(buf) - pos < 2:
                break
            length = buf[pos + 1] & 0x7F
            head = 2
            if length == 126:
                head = 4
                if len(buf) - pos < head:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 4], "big")
            elif length == 127:
                head = 10
                if len(buf) - pos < head:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 10], "big")
            end = pos + head + length
            if end > len(buf):
                break
            if recording:
                at = buf.rfind(marker, max(pos + head, end - 96), end)
                if at >= 0:
                    digits = at + len(marker)
                    stop_at = buf.index(b'"', digits, end)
                    stamps.setdefault(int(buf[digits:stop_at]), []).append(now)
            pos = end
        if pos > (1 << 20):
            del buf[:pos]
            pos = 0
    sock.close()
    results.put(stamps)


def summary(stamps, wall):
    gaps = sorted(b - a for series in stamps.values() for a, b in zip(series, series[1:]))
    p99 = gaps[(len(gaps) - 1) * 99 // 100] * 1000 if gaps else float("nan")
    slowest = min((len(series) / wall for series in stamps.values()), default=0.0)
    if len(stamps) < DEVICES:
        slowest = 0.0
    return p99, slowest


def window(core, seconds, clients, port):
    ctx = multiprocessing.get_context("fork")
    start, stop, results = ctx.Event(), ctx.Event(), ctx.Queue()
    readers = []
    for _ in range(clients):
        ready = ctx.Event()
        p = ctx.Process(target=reader, args=(port, ready, start, stop, results))
        p.start()
        ready.wait(30)
        readers.append(p)
    time.sleep(2)  # the readers are past their first frames
    cpu0, t0 = cpu_seconds(core.pid), time.monotonic()
    start.set()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(core.pid), time.monotonic()
    rss = rss_kib(core.pid) / 1024
    stop.set()
    per_client = [summary(results.get(timeout=30), t1 - t0) for _ in readers]
    for p in readers:
        p.join(10)
    return (cpu1 - cpu0) / (t1 - t0), rss, per_client


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    if not enter_private_network():
        sys.exit("a network namespace of its own is needed (the core's control port is fixed)")
    root = tempfile.mkdtemp(prefix="velkora-fanout-")
    env = fresh_home(root)
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VELKORA_LOG"):  # the core alone, at its usual log level
        env.pop(name, None)
    install_load(os.path.join(root, "config", "Velkora"))
    core = subprocess.Popen([os.path.abspath(args.core)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = None
        for line in core.stdout:
            if line.startswith(b"CORE_PORT="):
                port = int(line.split(b"=")[1])
                break
        if port is None:
            sys.exit("the core did not start")
        threading.Thread(target=lambda: [None for _ in core.stdout], daemon=True).start()  # its log lines
        rpc = Rpc(port)
        deadline = time.monotonic() + 60
        while len([d for d in rpc.call("get_devices") if d["port"].startswith("load:")]) < DEVICES:
            if time.monotonic() > deadline:
                sys.exit("the load devices did not appear")
            time.sleep(0.2)
        for i in range(1, DEVICES + 1):
            rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})
        rpc.sock.close()  # a client that would not read
        time.sleep(5)
        with open("/proc/loadavg") as f:
            print("%s, %d rounds of %.0f s; load average at start %s" % (args.core, args.rounds, args.seconds,
                                                                        " ".join(f.read().split()[:3])))
        for r in range(args.rounds):
            cpu, rss, _ = window(core, args.seconds, 0, port)
            print("round %d, no client:  cpu %.1f %% of a core, rss %.1f MiB" % (r + 1, cpu * 100, rss), flush=True)
            cpu, rss, clients = window(core, args.seconds, args.clients, port)
            print("round %d, %d readers: cpu %.1f %% of a core, rss %.1f MiB, p99 gap per reader %s ms, "
                  "slowest device %s fps" % (r + 1, args.clients, cpu * 100, rss,
                                             " ".join("%.1f" % c[0] for c in clients),
                                             " ".join("%.1f" % c[1] for c in clients)), flush=True)
        with open("/proc/loadavg") as f:
            print("load average at end %s" % " ".join(f.read().split()[:3]))
    finally:
        shut_down_core()
        try:
            core.wait(15)
        except subprocess.TimeoutExpired:
            core.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
