#!/usr/bin/env python3
"""What the outputs of an extension's devices cost the real core: resident memory, get_devices, frames.

    bench/extension_output_figures.py [--core PATH] [--before PATH] [--rounds N] [--devices LIST]
                                      [--leds N] [--effect rainbow|still] [--settle S] [--seconds S]

Starts VelkoraCore (default build/release/VelkoraCore) alone with a fresh HOME, in a network
namespace of its own, with an extension that registers one device per entry of LIST (default
"20000,64": a device of 20,000 outputs and one of 64; "16x256" stands for 16 devices of 256
outputs), each output of N LEDs (default 1), ports "load:1", "load:2", ... in that order; a
registration that the core refuses is noted and the next one goes on. With --before, the core of
that other build (say, of the commit before a change) runs in the same rounds, right before the
core of the build. For each core and round it reports
  - the resident size (VmRSS) at idle: the same core and extension with no device;
  - the devices and outputs that get_devices lists, what each refused registration answered, and
    the slowest answer to get_devices while they came (asked every 0.2 s);
  - the resident size S seconds (default 5) after they are all listed, with no effect anywhere;
  - then a small Lua effect selected on every device (the rainbow, or with --effect still one that
    draws nothing, for a worst case of memory whose frames the machine can afford): after S
    seconds the resident size, its anonymous part and the number of threads; the frames per
    second of each device at a reader that reads every frame (over --seconds, default 5; 0 leaves
    the reader out, and with it the texts of the frames, which the core writes only while someone
    reads them); the slowest of five get_devices on a connection of their own; and the resident
    size once the C library has given back what it holds free (malloc_trim through gdb, when gdb
    is there).
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (RAINBOW, FigureCore, FrameStream, Rpc, builds, install_plugin, load_average,  # noqa: E402
                            manifest, need_private_network, proc_status, rss_kib, span, timed_call, trimmed_rss)

# Registers one device per entry of the list, writes what each refused registration answered.
EXTENSION = """
local layout, leds = {%s}, %d
return { on_start = function()
  local refused = {}
  for d, count in ipairs(layout) do
    local outputs = {}
    for i = 1, count do outputs[i] = {id = 'o' .. i, leds_count = leds} end
    local ok, err = pcall(ext.register_device, {controller_port = 'load:' .. d, serial_id = 'load' .. d,
                                                model = 'Load ' .. d, outputs = outputs})
    if not ok then refused['load:' .. d] = err end
  end
  local file = assert(io.open(ext.data_dir .. '/refused.json.tmp', 'w'))
  file:write(ext.json_encode(refused))
  file:close()
  assert(os.rename(ext.data_dir .. '/refused.json.tmp', ext.data_dir .. '/refused.json'))
end }
"""


def layout_of(text):
    """The output counts of the devices a layout text names: "20000,64", "16x256", "1x64,2x32"."""
    counts = []
    for part in text.split(","):
        times, _, outputs = part.rpartition("x")
        counts += [int(outputs)] * (int(times) if times else 1)
    return counts


def refusals(core):
    """What the extension's refused registrations answered, once it has written them."""
    for root, _, files in os.walk(core.root):
        if "refused.json" in files:
            with open(os.path.join(root, "refused.json")) as f:
                return json.load(f)
    return None


def frame_rates(port, devices, seconds):
    """The frames per second of each load device at a reader that reads every frame."""
    rpc = Rpc(port)
    rpc.call("get_startup_status")  # answered: the connection is subscribed
    stream = FrameStream(rpc)
    counts = {d: 0 for d in range(1, devices + 1)}
    started = time.monotonic()
    for _ in stream.arrivals(lambda: time.monotonic() < started + seconds):
        for begin, end in stream.frames():
            device = stream.load_device(begin, end)
            if device in counts:
                counts[device] += 1
    wall = time.monotonic() - started
    rpc.close()
    return {d: n / wall for d, n in counts.items()}


STILL = "return { on_tick = function(t, buffer) end }\n"
EFFECTS = {"rainbow": RAINBOW, "still": STILL}


def run(core_path, layout, leds, effect, settle, seconds):
    """One start of the core: its figures, or None for a core that did not start."""
    with FigureCore("velkora-extout-", shutdown_wait=30) as core:
        install_plugin(core.plugins, manifest("figures.outputs", "extension", "Outputs"),
                       EXTENSION % (", ".join(str(n) for n in layout), leds))
        install_plugin(core.plugins, manifest("figures.effect", "effect", "Effect"), EFFECTS[effect])
        port = core.start(core_path)
        if port is None:
            return None
        if not layout:
            time.sleep(settle)
            return {"rss": rss_kib(core.pid) / 1024}
        rpc = Rpc(port)
        rpc.sock.settimeout(120)
        deadline, slowest, devices = time.monotonic() + 300, 0.0, []
        while time.monotonic() < deadline:
            asked = time.monotonic()
            devices = [d for d in rpc.call("get_devices") if d["port"].startswith("load:")]
            slowest = max(slowest, time.monotonic() - asked)
            refused = refusals(core)
            if refused is not None and len(devices) + len(refused) >= len(layout):
                break
            time.sleep(0.2)
        out = {"listed": len(devices), "outputs": sum(len(d["outputs"]) for d in devices), "refused": refused,
               "slowest_listing": slowest}
        time.sleep(settle)
        out["registered_rss"] = rss_kib(core.pid) / 1024
        for d in devices:
            rpc.call("set_scope_effect", {"port": d["port"], "effectId": "figures.effect"})
        rpc.close()  # no client from here on, but for the measurements
        time.sleep(settle)
        fields = proc_status(core.pid)
        out.update(rss=int(fields["VmRSS"]) / 1024, anon=int(fields["RssAnon"]) / 1024, threads=int(fields["Threads"]))
        out["fps"] = frame_rates(port, len(layout), seconds) if seconds > 0 else {}
        answers = [timed_call(port, 60, "get_devices")[1] for _ in range(5)]
        out["get_devices"] = max(answers, key=lambda a: float(a.split()[0]) if a.endswith(" ms") else float("inf"))
        out["trimmed"] = trimmed_rss(core.pid)
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--devices", default="20000,64")
    parser.add_argument("--leds", type=int, default=1)
    parser.add_argument("--effect", choices=list(EFFECTS), default="rainbow")
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    need_private_network()
    cores = builds(args.core, args.before)
    layout = layout_of(args.devices)
    print("devices of %s outputs of %d LEDs, %s effect, %d rounds; load average at start %s" % (
        args.devices, args.leds, args.effect, args.rounds, load_average()))
    results = {label: [] for label, _ in cores}
    for r in range(args.rounds):
        for label, path in cores:
            idle = run(path, [], args.leds, args.effect, args.settle, args.seconds)
            loaded = run(path, layout, args.leds, args.effect, args.settle, args.seconds)
            if idle is None or loaded is None:
                sys.exit("%s did not start" % path)
            results[label].append((idle, loaded))
            trimmed = "%.1f MiB" % loaded["trimmed"] if loaded["trimmed"] is not None else "n/a"
            fps = ", ".join("load:%d %.1f" % item for item in sorted(loaded["fps"].items()))
            print("round %d %-6s idle %.1f MiB; listed %d devices of %d outputs (slowest get_devices %.2f s), "
                  "refused %s; registered %.1f MiB; with the effect %.1f MiB (anonymous %.1f), %d threads, "
                  "after malloc_trim %s; frames per second %s; get_devices %s" % (
                      r + 1, label, idle["rss"], loaded["listed"], loaded["outputs"], loaded["slowest_listing"],
                      json.dumps(loaded["refused"]), loaded["registered_rss"], loaded["rss"], loaded["anon"],
                      loaded["threads"], trimmed, fps, loaded["get_devices"]), flush=True)
    print("summary (min - max over the rounds):")
    for label, _ in cores:
        rows = results[label]
        print("  %-6s idle %s MiB, registered %s MiB, with the effect %s MiB, %s KiB per output with the effect" % (
            label, span([i["rss"] for i, _ in rows]), span([l["registered_rss"] for _, l in rows]),
            span([l["rss"] for _, l in rows]),
            span([(l["rss"] - i["rss"]) * 1024 / max(l["outputs"], 1) for i, l in rows])))
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
