#!/usr/bin/env python3
"""The real core with a controller plugin that never returns while a device is probed.

    bench/hung_probe_figures.py [--before CORE] [--wait S] [--seconds S] [--case NAME ...] [--shutdown-at S] [CORE]

Starts VelkoraCore (default build/release/VelkoraCore; with --before, that core first, in the same
run) alone with a fresh HOME, in a network namespace of its own, with two pseudo-terminals named as
serial ports: the plugin "figures.steady" takes the second one and draws, the plugin "figures.hang"
loops for ever on the first one, in its entry script, its on_validate or its on_init, or waits in
its on_validate in device:read(1, 20000) for a byte that never comes (one case each; "none" refuses
the port at once, for comparison). Both plugins are offered every port; the hung
port comes first. For each case it reports
  - how long until get_devices lists the steady device, from the core's announcement of its port,
    or that it was not listed within --wait seconds, and the start-up status of device discovery
    and of the extensions then;
  - how long scan_devices takes to answer, and get_devices meanwhile, each on a connection of its
    own, or that no answer came within --wait seconds;
  - the core's CPU share over --seconds after that;
  - how long the core takes from the shutdown command on its control socket to its exit (the script
    kills it after 20 s).
With --shutdown-at S, the shutdown command goes S seconds after the core's announcement instead,
while the start-up probe may still be in the plugin's call, and only its time is reported.
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (SOLID, FigureCore, builds, cpu_share, install_plugin, load_average, manifest,  # noqa: E402
                            need_private_network, timed_call, timed_shutdown)

# Where figures.hang loops on the hung port (`mine`); it refuses every other port.
CASES = {
    "none": ("", "return false", ""),
    "entry script": ("if mine then while true do end end", "return false", ""),
    "on_validate": ("", "if mine then while true do end end return false", ""),
    "on_init": ("", "return mine", "while true do end"),
    "on_validate read": ("", "if mine then device:read(1, 20000) end return false", ""),
}


def hanging(hung_port, case):
    at_load, validate, init = CASES[case]
    return """local mine = device.controller_port == '%s'
%s
return {
  on_validate = function() %s end,
  on_init = function() %s device:add_output({ id = 'strip', size = 2 }) end,
}
""" % (hung_port, at_load, validate, init)


def steady(port):
    return """return {
  on_validate = function() return device.controller_port == '%s' end,
  on_init = function() device:add_output({ id = 'strip', size = 30, default_effect = 'figures.solid' }) end,
  on_tick = function() end,
}
""" % port


def measure(core_path, case, args):
    out = {}
    with FigureCore("velkora-probe-", serial_ports=2) as core:
        hung_port, steady_port = core.serial_ports
        config, logs = os.path.join(core.root, "velkora-config"), os.path.join(core.root, "velkora-logs")
        plugins = os.path.join(config, "plugins")
        install_plugin(plugins, manifest("figures.solid", "effect"), SOLID)
        install_plugin(plugins, manifest("figures.hang", "controller", match={"protocol": "serial"}),
                       hanging(hung_port, case))
        install_plugin(plugins, manifest("figures.steady", "controller", match={"protocol": "serial"}),
                       steady(steady_port))
        port = core.start(core_path, "--config-dir", config, "--log-dir", logs, "--disable-pause-mode")
        if port is None:
            sys.exit("%s did not start" % core_path)
        announced = time.monotonic()
        if args.shutdown_at is not None:
            time.sleep(args.shutdown_at)
            timed_shutdown(core.process, out)
            return out

        listed = None
        while listed is None and time.monotonic() - announced < args.wait:
            devices, _ = timed_call(port, 2, "get_devices")
            if devices and any(d.get("port") == steady_port for d in devices):
                listed = time.monotonic() - announced
            else:
                time.sleep(0.1)
        out["steady device listed"] = ("after %.0f ms" % (listed * 1000) if listed is not None
                                       else "not within %.0f s" % args.wait)
        status, _ = timed_call(port, 2, "get_startup_status")
        if status:
            out["start-up status"] = "discovery %s, extensions %s" % (
                status.get("deviceDiscovery", {}).get("state"), status.get("extensions", {}).get("state"))

        scan = {}
        scanner = threading.Thread(target=lambda: scan.update(text=timed_call(port, args.wait, "scan_devices")[1]))
        scanner.start()
        time.sleep(0.5)
        out["get_devices during the scan"] = timed_call(port, args.wait, "get_devices")[1]
        scanner.join()
        out["scan_devices"] = scan["text"]
        out["core CPU afterwards"] = "%.0f %% of a core" % cpu_share(core.pid, args.seconds)
        timed_shutdown(core.process, out)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("core", nargs="?", default="build/release/VelkoraCore")
    parser.add_argument("--before", help="another core, measured first in the same run")
    parser.add_argument("--wait", type=float, default=15, help="seconds an answer or the device is waited for")
    parser.add_argument("--seconds", type=float, default=3, help="length of the CPU window")
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="only these cases (default: all)")
    parser.add_argument("--shutdown-at", type=float, help="shut down this many seconds after the start instead")
    args = parser.parse_args()
    need_private_network()
    cores = builds(args.core, args.before)
    results = []
    for case in args.case or list(CASES):
        for label, path in cores:
            results.append((case, label, path, measure(path, case, args)))
    print("load average %s" % load_average())
    for case, label, path, figures in results:
        print("%s, %s: %s" % (case, label, path))
        for key, value in figures.items():
            print("  %-30s %s" % (key, value))


if __name__ == "__main__":
    main()
