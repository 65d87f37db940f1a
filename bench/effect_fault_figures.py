#!/usr/bin/env python3
"""What a broken or a hung effect plugin costs the real core, beside a sound one, measured from /proc.

    bench/effect_fault_figures.py [--core PATH] [--before PATH] [--rounds N] [--seconds S] [--case NAME ...]

Starts VelkoraCore (default build/release/VelkoraCore; with --before, also that other build, in
the same rounds right before it) alone with a fresh HOME, in a network namespace of its own. An
extension registers two devices of 300 LEDs; "load:2" runs a Lua rainbow at 60 frames a second,
and "load:1" runs, per case:
  - valid:  an effect that draws nothing (its frames are black);
  - broken: a 6 kB effect script with a syntax error (its frames are black too);
  - failing: an effect whose on_tick raises an error in every frame (black frames too);
  - hung:   an effect whose on_tick loops for ever; after S seconds another effect (the one that
            draws nothing) is selected there.
For each case and build it reports, over S seconds after a settling second: the core's CPU time
(utime + stime of all its threads) over the wall time, as a share of one core; the records that
core.log gained (per minute) and the bytes that core.log and all.log gained (per second); and the
frame rate of each device at a reader that reads every frame. For the hung case, it also reports
the time from the request of the new selection to its reply and to the first frame of "load:1",
and the same figures over the S seconds after that frame (or after S seconds, when none came).
Each run ends with the count of "failed to create segment runtime" and of "lua effect tick failed"
records in its core.log. Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (FigureCore, FrameStream, Rpc, await_load_devices, builds, cpu_seconds,  # noqa: E402
                            install_load, install_plugin, load_average, manifest, need_private_network)

LEDS = 300
DARK = "return { on_tick = function(t, buffer) end }\n"
HUNG = "return { on_tick = function(t, buffer) while true do end end }\n"
FAILING = "return { on_tick = function(t, buffer) error('bad frame') end }\n"


def broken_script():
    """Some 6 kB of ordinary effect code that ends in a syntax error."""
    parts = ["local M = {}\n"]
    i = 0
    while sum(len(p) for p in parts) < 6000:
        parts.append("function M.wave%d(t, i, n)\n  local phase = (t * %d + i * 360 / n) %% 360\n"
                     "  return phase, 1, 0.5 + 0.5 * math.sin(t + i)\nend\n" % (i, i + 1))
        i += 1
    parts.append("M.on_tick = function(t, buffer) buffer:set(1, 1, 1 1) end\nreturn M\n")
    return "".join(parts)


CASES = {"valid": DARK, "broken": broken_script(), "failing": FAILING, "hung": HUNG}


def install(plugins, case):
    install_load(plugins, devices=2, leds=LEDS)
    install_plugin(plugins, manifest("figures.dark", "effect", "Dark"), DARK)
    install_plugin(plugins, manifest("figures.case", "effect", "Case"), CASES[case])


class FrameCounter:
    """Reads every message of a connection of its own and counts the frames of each device."""

    def __init__(self, port):
        self.rpc = Rpc(port)
        self.rpc.call("get_startup_status")  # answered: the connection is subscribed
        self.counts = {1: 0, 2: 0}
        self.first = {}  # device -> time of its first frame after `arm`
        self.armed = {}
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def arm(self, device):
        with self.lock:
            self.armed[device] = True
            self.first.pop(device, None)

    def snapshot(self):
        with self.lock:
            return dict(self.counts)

    def run(self):
        stream = FrameStream(self.rpc)
        for now in stream.arrivals(lambda: not self.stop):
            for start, end in stream.frames():
                device = stream.load_device(start, end)
                if device is not None:
                    with self.lock:
                        if device in self.counts:
                            self.counts[device] += 1
                        if self.armed.get(device) and device not in self.first:
                            self.first[device] = now

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.rpc.sock.close()


def log_state(log_dir):
    def size(name):
        try:
            return os.path.getsize(os.path.join(log_dir, name))
        except OSError:
            return 0

    try:
        with open(os.path.join(log_dir, "core.log"), "rb") as f:
            lines = f.read().count(b"\n")
    except OSError:
        lines = 0
    return lines, size("core.log"), size("all.log")


def window(pid, counter, log_dir, seconds):
    cpu0, logs0, frames0, t0 = cpu_seconds(pid), log_state(log_dir), counter.snapshot(), time.monotonic()
    time.sleep(seconds)
    cpu1, logs1, frames1, t1 = cpu_seconds(pid), log_state(log_dir), counter.snapshot(), time.monotonic()
    wall = t1 - t0
    return {"cpu": (cpu1 - cpu0) / wall * 100, "records_per_min": (logs1[0] - logs0[0]) / wall * 60,
            "core_log_bps": (logs1[1] - logs0[1]) / wall, "all_log_bps": (logs1[2] - logs0[2]) / wall,
            "fps1": (frames1[1] - frames0[1]) / wall, "fps2": (frames1[2] - frames0[2]) / wall}


def figures_text(f):
    return ("cpu %5.1f %% of a core, core.log +%6.0f records/min (+%7.0f B/s), all.log +%8.0f B/s, "
            "fps load:1 %4.1f load:2 %4.1f" % (f["cpu"], f["records_per_min"], f["core_log_bps"], f["all_log_bps"],
                                              f["fps1"], f["fps2"]))


def run_case(core_path, case, seconds):
    with FigureCore("velkora-effect-faults-") as core:  # the core alone, at its usual log level
        config_dir, log_dir = os.path.join(core.root, "velkora-config"), os.path.join(core.root, "velkora-logs")
        install(os.path.join(config_dir, "plugins"), case)
        port = core.start(core_path, "--config-dir", config_dir, "--log-dir", log_dir)
        if port is None:
            sys.exit("the core did not start")
        rpc = Rpc(port)
        if not await_load_devices(rpc, 2, 60):
            sys.exit("the load devices did not appear")
        counter = FrameCounter(port)
        try:
            rpc.call("set_scope_effect", {"port": "load:2", "effectId": "figures.rainbow"})
            rpc.call("set_scope_effect", {"port": "load:1", "effectId": "figures.case"})
            time.sleep(1)
            results = {"before": window(core.pid, counter, log_dir, seconds)}
            if case == "hung":
                counter.arm(1)
                asked = time.monotonic()
                rpc.call("set_scope_effect", {"port": "load:1", "effectId": "figures.dark"})
                replied = time.monotonic()
                while 1 not in counter.first and time.monotonic() < replied + seconds:
                    time.sleep(0.005)
                first = counter.first.get(1)
                results["reply_ms"] = (replied - asked) * 1000
                results["shown_ms"] = (first - asked) * 1000 if first is not None else None
                results["after"] = window(core.pid, counter, log_dir, seconds)
            rpc.close()
            try:
                with open(os.path.join(log_dir, "core.log"), "rb") as f:
                    text = f.read()
            except OSError:
                text = b""
            results["failures"] = text.count(b"failed to create segment runtime")
            results["tick_failures"] = text.count(b"lua effect tick failed")
            return results
        finally:
            counter.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before", help="another build's VelkoraCore, run in the same rounds")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--case", action="append", choices=list(CASES), help="only these cases (default: all)")
    args = parser.parse_args()
    need_private_network()
    cores = builds(args.core, args.before, alone="after")
    print("%d rounds of %.0f s; %s; load average at start %s" % (
        args.rounds, args.seconds, ", ".join("%s = %s" % b for b in cores), load_average()))
    for r in range(args.rounds):
        for case in args.case or list(CASES):
            for label, path in cores:
                res = run_case(path, case, args.seconds)
                print("round %d %-7s %-6s: %s; in core.log over the run: \"failed to create segment runtime\" %d, "
                      "\"lua effect tick failed\" %d"
                      % (r + 1, case, label, figures_text(res["before"]), res["failures"], res["tick_failures"]),
                      flush=True)
                if case == "hung":
                    shown = "%.0f ms" % res["shown_ms"] if res["shown_ms"] is not None else "not within %.0f s" % args.seconds
                    print("round %d %-7s %-6s  another effect selected: reply %.0f ms, load:1's first frame %s after "
                          "the request; then %s" % (r + 1, case, label, res["reply_ms"], shown, figures_text(res["after"])),
                          flush=True)
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
