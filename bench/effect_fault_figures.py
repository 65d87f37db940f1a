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
records in its core.log.

Two more cases give "load:1" two outputs of 150 LEDs, "a" and "b":
  - slow:  output "a" runs an effect whose every tick does some 30 ms of plain Lua arithmetic (and
           prints once, when it is created), "b" the rainbow; then "b" is switched 40 times between
           the effect that draws nothing and the rainbow, and dimmed 10 times, one call every 100 ms.
           Reported: how often the slow effect was created, the records "lua effect tick failed" and
           "stopped segment effect that did not return", and over the changes and a second after
           them the frame rate of "load:1" and its frames whose first LED ("a") was black.
  - stuck: output "a" runs an effect whose on_shutdown never returns ("b" the one that draws
           nothing); then a solid blue one is selected on "a". Reported: the reply's time, when the
           first frame of "load:1" whose first LED is blue came, the frames of "load:1" in the 3 s
           after the reply, and the records "lua effect on_shutdown did not return".
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (RAINBOW, FigureCore, FrameStream, Rpc, await_load_devices, builds,  # noqa: E402
                            cpu_seconds, install_load, install_plugin, load_average, manifest, need_private_network)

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


SLOW = """
local function spin(n) local x = 0 for i = 1, n do x = x + i % 7 end return x end
local turns  -- of `spin` in 30 ms, as measured when the effect is made
return {
  on_init = function()
    print('slow created')
    local started = os.clock()
    spin(1000000)
    turns = math.floor(30 * 1000000 / math.max((os.clock() - started) * 1000, 0.001))
  end,
  on_tick = function(t, buffer)
    spin(turns)
    for i = 1, buffer:len() do buffer:set(i, 255, 255, 0) end
  end,
}
"""
STUCK = """
return {
  on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 255, 255, 0) end end,
  on_shutdown = function() while true do end end,
}
"""
BLUE = "return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 0, 0, 255) end end }\n"
PAIR_EXTENSION = """
return { on_start = function()
  ext.register_device({controller_port = 'load:1', model = 'Load Pair', device_type = 'ledstrip',
                       outputs = {{id = 'a', name = 'A', leds_count = %d}, {id = 'b', name = 'B', leds_count = %d}}})
  ext.register_device({controller_port = 'load:2', model = 'Load Strip 2', device_type = 'ledstrip',
                       outputs = {{id = 'strip', name = 'Strip', leds_count = %d}}})
end }
""" % (LEDS // 2, LEDS // 2, LEDS)

CASES = {"valid": DARK, "broken": broken_script(), "failing": FAILING, "hung": HUNG, "slow": SLOW, "stuck": STUCK}
PAIR_CASES = ("slow", "stuck")


def install(plugins, case):
    if case in PAIR_CASES:
        install_plugin(plugins, manifest("figures.load", "extension", "Load"), PAIR_EXTENSION)
        install_plugin(plugins, manifest("figures.rainbow", "effect", "Rainbow"), RAINBOW)
        install_plugin(plugins, manifest("figures.blue", "effect", "Blue"), BLUE)
    else:
        install_load(plugins, devices=2, leds=LEDS)
    install_plugin(plugins, manifest("figures.dark", "effect", "Dark"), DARK)
    install_plugin(plugins, manifest("figures.case", "effect", "Case"), CASES[case])


COLORS = b'"colors":['


def first_led(buf, start, end):
    """(r, g, b) of the first LED of the frame whose payload is at [start, end), or None."""
    at = buf.find(COLORS, start, end)
    close = buf.find(b"}", at, end) if at >= 0 else -1
    if close < 0:
        return None
    led = json.loads(bytes(buf[at + len(COLORS):close + 1]))
    return led["r"], led["g"], led["b"]


class FrameCounter:
    """Reads every message of a connection of its own and counts the frames of each device."""

    def __init__(self, port):
        self.rpc = Rpc(port)
        self.rpc.call("get_startup_status")  # answered: the connection is subscribed
        self.counts = {1: 0, 2: 0}
        self.black1 = 0  # frames of "load:1" whose first LED is black
        self.first = {}  # device -> time of its first frame after `arm` (whose first LED `armed` takes)
        self.armed = {}
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def arm(self, device, led=None):
        """From now on, note the first frame of `device` (whose first LED is `led`, when given)."""
        with self.lock:
            self.armed[device] = (lambda first: first == led) if led is not None else (lambda first: True)
            self.first.pop(device, None)

    def snapshot(self):
        with self.lock:
            return dict(self.counts)

    def black_frames(self):
        with self.lock:
            return self.black1

    def run(self):
        stream = FrameStream(self.rpc)
        for now in stream.arrivals(lambda: not self.stop):
            for start, end in stream.frames():
                device = stream.load_device(start, end)
                if device is not None:
                    led = first_led(stream.buf, start, end) if device == 1 or device in self.armed else None
                    with self.lock:
                        if device in self.counts:
                            self.counts[device] += 1
                        if device == 1 and led == (0, 0, 0):
                            self.black1 += 1
                        if device in self.armed and device not in self.first and self.armed[device](led):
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


def log_text(log_dir):
    try:
        with open(os.path.join(log_dir, "core.log"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def changes_on_b(rpc, counter):
    """40 switches and 10 dimmings of "load:1"'s output "b", one every 100 ms, then a second more:
    the frame rate of "load:1" over that time and its frames whose first LED was black."""
    frames0, black0, t0 = counter.snapshot()[1], counter.black_frames(), time.monotonic()
    for i in range(50):
        if i % 5 == 4:
            rpc.call("set_scope_brightness", {"port": "load:1", "outputId": "b", "brightness": 100 if i == 49 else 40 + i})
        else:
            rpc.call("set_scope_effect", {"port": "load:1", "outputId": "b",
                                          "effectId": "figures.dark" if i % 2 == 0 else "figures.rainbow"})
        time.sleep(0.1)
    time.sleep(1)
    wall = time.monotonic() - t0
    return {"fps1": (counter.snapshot()[1] - frames0) / wall, "black1": counter.black_frames() - black0}


def replace_stuck(rpc, counter, seconds=3):
    """Another effect on output "a" over the one whose on_shutdown never returns: the reply's time,
    when the first frame with a blue first LED came, and the frames of "load:1" in the `seconds`
    after the reply."""
    counter.arm(1, (0, 0, 255))
    asked = time.monotonic()
    rpc.call("set_scope_effect", {"port": "load:1", "outputId": "a", "effectId": "figures.blue"})
    replied = time.monotonic()
    frames0 = counter.snapshot()[1]
    time.sleep(seconds)
    first = counter.first.get(1)
    return {"reply_ms": (replied - asked) * 1000, "shown_ms": (first - asked) * 1000 if first is not None else None,
            "frames_after": counter.snapshot()[1] - frames0}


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
            if case in PAIR_CASES:
                rpc.call("set_scope_effect", {"port": "load:1", "outputId": "b",
                                              "effectId": "figures.rainbow" if case == "slow" else "figures.dark"})
                rpc.call("set_scope_effect", {"port": "load:1", "outputId": "a", "effectId": "figures.case"})
            else:
                rpc.call("set_scope_effect", {"port": "load:1", "effectId": "figures.case"})
            time.sleep(1)
            results = {"before": window(core.pid, counter, log_dir, seconds)}
            if case == "slow":
                results["changes"] = changes_on_b(rpc, counter)
            if case == "stuck":
                results["replaced"] = replace_stuck(rpc, counter)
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
            text = log_text(log_dir)
            results["failures"] = text.count(b"failed to create segment runtime")
            results["tick_failures"] = text.count(b"lua effect tick failed")
            results["created"] = text.count(b" lua print")  # only the slow effect prints, as it is made
            results["stopped"] = text.count(b"stopped segment effect that did not return")
            results["teardowns_ended"] = text.count(b"lua effect on_shutdown did not return")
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
                if case == "slow":
                    ch = res["changes"]
                    print("round %d %-7s %-6s  output b switched 40 and dimmed 10 times: slow effect created %d times, "
                          "\"stopped segment effect that did not return\" %d; load:1 %4.1f fps, %d frames with output a "
                          "black" % (r + 1, case, label, res["created"], res["stopped"], ch["fps1"], ch["black1"]),
                          flush=True)
                if case == "stuck":
                    rp = res["replaced"]
                    shown = "%.0f ms" % rp["shown_ms"] if rp["shown_ms"] is not None else "not within 3 s"
                    print("round %d %-7s %-6s  another effect selected: reply %.0f ms, first blue frame %s after the "
                          "request, %d frames of load:1 in the 3 s after the reply; \"lua effect on_shutdown did not "
                          "return\" %d" % (r + 1, case, label, rp["reply_ms"], shown, rp["frames_after"],
                                           res["teardowns_ended"]), flush=True)
                if case == "hung":
                    shown = "%.0f ms" % res["shown_ms"] if res["shown_ms"] is not None else "not within %.0f s" % args.seconds
                    print("round %d %-7s %-6s  another effect selected: reply %.0f ms, load:1's first frame %s after "
                          "the request; then %s" % (r + 1, case, label, res["reply_ms"], shown, figures_text(res["after"])),
                          flush=True)
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
