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
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (DEVICES, FigureCore, FrameStream, Rpc, await_load_devices, cpu_seconds,  # noqa: E402
                            install_load, load_average, need_private_network, rss_kib)


def reader(port, ready, start, stop, results):
    """Reads every frame until `stop`; between `start` and `stop` notes when each device's frames arrive."""
    rpc = Rpc(port)
    rpc.call("get_startup_status")  # answered: the connection is subscribed
    stream = FrameStream(rpc)
    stamps = {}
    ready.set()
    for now in stream.arrivals(lambda: not stop.is_set()):
        recording = start.is_set()
        for begin, end in stream.frames():
            device = stream.load_device(begin, end) if recording else None
            if device is not None:
                stamps.setdefault(device, []).append(now)
    rpc.close()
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
    need_private_network()
    with FigureCore("velkora-fanout-") as core:  # the core alone, at its usual log level
        install_load(core.plugins)
        port = core.start(args.core)
        if port is None:
            sys.exit("the core did not start")
        rpc = Rpc(port)
        if not await_load_devices(rpc, DEVICES, 60):
            sys.exit("the load devices did not appear")
        for i in range(1, DEVICES + 1):
            rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})
        rpc.sock.close()  # a client that would not read
        time.sleep(5)
        print("%s, %d rounds of %.0f s; load average at start %s" % (args.core, args.rounds, args.seconds,
                                                                    load_average()))
        for r in range(args.rounds):
            cpu, rss, _ = window(core, args.seconds, 0, port)
            print("round %d, no client:  cpu %.1f %% of a core, rss %.1f MiB" % (r + 1, cpu * 100, rss), flush=True)
            cpu, rss, clients = window(core, args.seconds, args.clients, port)
            print("round %d, %d readers: cpu %.1f %% of a core, rss %.1f MiB, p99 gap per reader %s ms, "
                  "slowest device %s fps" % (r + 1, args.clients, cpu * 100, rss,
                                             " ".join("%.1f" % c[0] for c in clients),
                                             " ".join("%.1f" % c[1] for c in clients)), flush=True)
        print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
