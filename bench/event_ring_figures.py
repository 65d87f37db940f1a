#!/usr/bin/env python3
"""What a client that stops reading costs the real core while large devices draw: resident memory.

    bench/event_ring_figures.py [--core PATH] [--before PATH] [--rounds N] [--devices N] [--leds N]
                                [--seconds S]

Starts VelkoraCore (default build/release/VelkoraCore) alone with a fresh HOME, in a network
namespace of its own, with an extension that registers N strips (default 4) of L LEDs (default
65,536, the most a device may have: each of its LED updates is some 1.7 MB of text) and a rainbow on
each. A client connects, takes one reply and then reads nothing more, its receive buffer small, as a
page that hangs or a tab that the browser has put to sleep. With --before, the core of that other
build runs in the same rounds, right before the core of the build. For each core and round it
reports the resident size (VmRSS) with only the reader (after 3 s), S seconds (default 10) into the
client's silence and,
once it has gone, after the C library has given back what it holds free (malloc_trim through gdb,
when gdb is there), and the frames per second of the first strip at a reader that keeps up
meanwhile. Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (FigureCore, FrameStream, Rpc, await_load_devices, builds, install_load,  # noqa: E402
                            load_average, need_private_network, rss_kib, span, trimmed_rss)


def measure(core_path, devices, leds, seconds):
    out = {}
    with FigureCore("velkora-event-ring-") as core:
        install_load(core.plugins, devices, leds)
        port = core.start(core_path)
        if port is None:
            return {"error": "no CORE_PORT line"}
        rpc = Rpc(port)
        if not await_load_devices(rpc, devices, 60):
            return {"error": "the strips were not listed"}
        for i in range(1, devices + 1):
            rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})
        # A reader that keeps up throughout, so that the core writes LED updates.
        stream = FrameStream(rpc)

        def read_for(span_seconds):
            ends, frames = time.monotonic() + span_seconds, 0
            for _ in stream.arrivals(lambda: time.monotonic() < ends):
                frames += sum(1 for start, end in stream.frames() if stream.load_device(start, end) == 1)
            return frames

        read_for(3)
        out["before"] = rss_kib(core.pid) / 1024

        silent = Rpc(port)
        silent.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.call("get_startup_status")
        out["fps"] = read_for(seconds) / seconds
        out["silent"] = rss_kib(core.pid) / 1024
        silent.close()
        rpc.close()
        time.sleep(2)
        out["trimmed"] = trimmed_rss(core.pid)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--devices", type=int, default=4)
    parser.add_argument("--leds", type=int, default=65536)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    need_private_network()
    print("%d strips of %d LEDs, a client silent for %.0f s, %d rounds; load average at start %s"
          % (args.devices, args.leds, args.seconds, args.rounds, load_average()))
    results = {}
    for round_number in range(1, args.rounds + 1):
        for label, path in builds(args.core, args.before):
            r = measure(path, args.devices, args.leds, args.seconds)
            results.setdefault(label, []).append(r)
            if "error" in r:
                print("round %d %-6s %s" % (round_number, label, r["error"]))
                continue
            trimmed = "%.1f MiB" % r["trimmed"] if r["trimmed"] is not None else "n/a"
            print("round %d %-6s with a reader %.1f MiB; %.0f s into the silence of another client %.1f MiB; after it, trimmed %s;"
                  " load:1 at %.1f frames/s" % (round_number, label, r["before"], args.seconds, r["silent"], trimmed,
                                                r["fps"]))
    print("summary (min - max over the rounds):")
    for label, rounds in results.items():
        good = [r for r in rounds if "error" not in r]
        if not good:
            continue
        trimmed = [r["trimmed"] for r in good if r["trimmed"] is not None]
        print("  %-6s with a reader %s MiB, beside a silent client %s MiB, after it trimmed %s MiB, load:1 %s frames/s"
              % (label, span([r["before"] for r in good]), span([r["silent"] for r in good]),
                 span(trimmed) if trimmed else "n/a", span([r["fps"] for r in good])))
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
