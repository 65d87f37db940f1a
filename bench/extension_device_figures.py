#!/usr/bin/env python3
"""What the small devices of one extension cost the real core: resident memory, threads, start-up.

    bench/extension_device_figures.py [--core PATH] [--before PATH] [--rounds N] [--devices N]
                                      [--leds N] [--settle S]

Starts VelkoraCore (default build/release/VelkoraCore) alone with a fresh HOME, in a network
namespace of its own, with an extension that registers N devices (default 256) of L LEDs (default
10) in one go, each with a Lua rainbow as its default effect, so that every device has a runner at
60 frames a second; nobody reads the core's events. With --before, the core of that other build
(say, of the commit before a change) runs in the same rounds, right before the core of the build.
For each core and round it reports
  - the resident size (VmRSS) at idle: the same core and extension with no device;
  - the time until get_devices lists the N devices (or as many as the core takes), how many, and
    the slowest answer to get_devices meanwhile (asked every 0.1 s);
  - S seconds (default 8) after that, with no client connected: the resident size, its anonymous
    part, and the number of threads;
  - the resident size once the C library has given back what it holds free (malloc_trim through
    gdb, when gdb is there): what the core still uses, apart from what its allocator keeps.
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (RAINBOW, FigureCore, Rpc, builds, install_plugin, load_average, manifest,  # noqa: E402
                            need_private_network, proc_status, span, trimmed_rss)

EXTENSION = """
return { on_start = function()
  for i = 1, %d do
    pcall(ext.register_device, {controller_port = 'small:' .. i, serial_id = 'small' .. i, model = 'Small ' .. i,
                                outputs = {{id = 'strip', leds_count = %d, default_effect = 'figures.rainbow'}}})
  end
end }
"""


def run(core_path, devices, leds, settle):
    """One start of the core: its figures, or None for a core that did not start."""
    with FigureCore("velkora-extdev-", shutdown_wait=30) as core:
        install_plugin(core.plugins, manifest("figures.small", "extension", "Small"), EXTENSION % (devices, leds))
        install_plugin(core.plugins, manifest("figures.rainbow", "effect", "Rainbow"), RAINBOW)
        port = core.start(core_path)
        if port is None:
            return None
        started = core.started
        rpc = Rpc(port)
        listed, last_change, deadline, slowest = 0, time.monotonic(), time.monotonic() + 120, 0.0
        # The devices are all there once the list has not grown for two seconds.
        while time.monotonic() < deadline:
            asked = time.monotonic()
            count = len(rpc.call("get_devices"))
            slowest = max(slowest, time.monotonic() - asked)
            if count != listed:
                listed, last_change = count, time.monotonic()
            elif count >= min(devices, 1) and time.monotonic() - last_change > 2:
                break
            time.sleep(0.1)
        listed_after = last_change - started
        rpc.sock.close()  # no client from here on
        time.sleep(settle)
        fields = proc_status(core.pid)
        return {"listed": listed, "listed_after": listed_after, "slowest": slowest, "rss": int(fields["VmRSS"]) / 1024,
                "anon": int(fields["RssAnon"]) / 1024, "threads": int(fields["Threads"]),
                "trimmed": trimmed_rss(core.pid)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--devices", type=int, default=256)
    parser.add_argument("--leds", type=int, default=10)
    parser.add_argument("--settle", type=float, default=8)
    args = parser.parse_args()
    need_private_network()
    cores = builds(args.core, args.before)
    print("%d devices of %d LEDs, %d rounds; load average at start %s" % (
        args.devices, args.leds, args.rounds, load_average()))
    results = {label: [] for label, _ in cores}
    for r in range(args.rounds):
        for label, path in cores:
            idle = run(path, 0, args.leds, 2)
            loaded = run(path, args.devices, args.leds, args.settle)
            if idle is None or loaded is None:
                sys.exit("%s did not start" % path)
            results[label].append((idle, loaded))
            trimmed = "%.1f MiB" % loaded["trimmed"] if loaded["trimmed"] is not None else "n/a"
            print("round %d %-6s idle %.1f MiB; %d devices listed after %.1f s (slowest get_devices %.2f s); "
                  "rss %.1f MiB (anonymous %.1f), %d threads, %.0f KiB per device over idle; after malloc_trim %s" % (
                      r + 1, label, idle["rss"], loaded["listed"], loaded["listed_after"], loaded["slowest"], loaded["rss"],
                      loaded["anon"], loaded["threads"], (loaded["rss"] - idle["rss"]) * 1024 / max(loaded["listed"], 1),
                      trimmed), flush=True)
    print("summary (min - max over the rounds):")
    for label, _ in cores:
        rows = results[label]
        print("  %-6s idle %s MiB, with devices %s MiB, %s KiB per device, listed after %s s" % (
            label, span([i["rss"] for i, _ in rows]), span([l["rss"] for _, l in rows]),
            span([(l["rss"] - i["rss"]) * 1024 / max(l["listed"], 1) for i, l in rows]),
            span([l["listed_after"] for _, l in rows])))
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
