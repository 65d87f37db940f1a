#!/usr/bin/env python3
"""The real core with a controller plugin whose on_tick never returns, beside a healthy device.

    bench/hung_controller_figures.py [--before CORE] [--wait S] [--seconds S] [--keep-hung]
                                     [--case loop|read|write] [CORE]

Starts VelkoraCore (default build/release/VelkoraCore; with --before, that core first, in the same
run) alone with a fresh HOME, in a network namespace of its own, with two pseudo-terminals named as
serial ports: the plugin "figures.steady" takes one and draws, the plugin "figures.hang" takes the
other and, after 60 good frames, stops in its on_tick (it writes 'H' to its terminal as it starts
to): with --case loop (the default) it loops for ever, with read it waits in device:read(1, 30000)
for a byte that never comes, with write it writes a MiB to its terminal, which nobody reads, with a
port time-out of 30 s. A solid-colour effect is each output's default. Once it stops, it reports
  - how long get_devices, get_device of the hung device and set_scope_effect on each device take to
    answer, each on a connection of its own, or that no answer came within --wait seconds;
  - the healthy device's frames per second at a client, and the core's CPU share, over --seconds;
  - how long set_controller_plugins_enabled (disabling "figures.hang") takes to answer, how long
    get_devices takes that is asked on another connection 1 s after the disable was, and the
    core's CPU share over --seconds after it (not with --keep-hung, which shuts the core down with
    the plugin still in its loop or wait);
  - how long the core takes from the shutdown command on its control socket to its exit (the script
    kills it after 20 s).
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (SOLID, FigureCore, Rpc, builds, cpu_share, install_plugin, load_average,  # noqa: E402
                            manifest, need_private_network, timed_call, timed_shutdown)


# What figures.hang does in its on_tick after 60 frames, and what its manifest's match section adds.
CASES = {
    "loop": ("while true do end", {}),
    "read": ("device:read(1, 30000)", {}),
    "write": ("device:write(string.rep('x', 1 << 20))", {"timeout_ms": 30000}),
}


def controller(port, tick):
    return """local frames = 0
return {
  on_validate = function() return device.controller_port == '%s' end,
  on_init = function() device:add_output({ id = 'strip', size = 30, default_effect = 'figures.solid' }) end,
  on_tick = function()
    frames = frames + 1
%s  end,
}
""" % (port, tick)


def frames_per_second(port, device_port, seconds):
    """The frames of `device_port` that a client receives per second over `seconds`."""
    rpc = Rpc(port)
    rpc.sock.settimeout(5)
    try:
        rpc.call("get_core_config_dir")  # answered: the connection is subscribed
    except socket.timeout:
        return 0.0
    marker = ('"port":%s' % json.dumps(device_port)).encode()
    count, until = 0, time.monotonic() + seconds
    rpc.sock.settimeout(0.2)
    while time.monotonic() < until:
        try:
            opcode, data = rpc.next_frame()
        except socket.timeout:
            continue
        if opcode == 1 and b'"device-led-update"' in data and marker in data:
            count += 1
    rpc.close()
    return count / seconds


def measure(core_path, args):
    out = {}
    with FigureCore("velkora-hung-", serial_ports=2) as core:
        steady_port, hung_port = core.serial_ports
        config, logs = os.path.join(core.root, "velkora-config"), os.path.join(core.root, "velkora-logs")
        plugins = os.path.join(config, "plugins")
        install_plugin(plugins, manifest("figures.solid", "effect"), SOLID)
        install_plugin(plugins, manifest("figures.steady", "controller", match={"protocol": "serial"}),
                       controller(steady_port, ""))
        stop, match = CASES[args.case]
        install_plugin(plugins, manifest("figures.hang", "controller", match=dict({"protocol": "serial"}, **match)),
                       controller(hung_port, "    if frames > 60 then device:write('H') %s end\n" % stop))
        port = core.start(core_path, "--config-dir", config, "--log-dir", logs, "--disable-pause-mode")
        if port is None:
            sys.exit("%s did not start" % core_path)
        hung_controller = core.terminals[1][0]
        if not select.select([hung_controller], [], [], 60)[0] or b"H" not in os.read(hung_controller, 64):
            sys.exit("the hung plugin did not start its loop")

        def call(method, params=None):
            return timed_call(port, args.wait, method, params)[1]

        out["get_devices"] = call("get_devices")
        out["get_device (hung device)"] = call("get_device", {"port": hung_port})
        out["set_scope_effect (steady device)"] = call("set_scope_effect", {"port": steady_port, "effectId": "figures.solid"})
        out["set_scope_effect (hung device)"] = call("set_scope_effect", {"port": hung_port, "effectId": "figures.solid"})
        out["steady device at a client"] = "%.1f frames/s" % frames_per_second(port, steady_port, args.seconds)
        out["core CPU while hung"] = "%.0f %% of a core" % cpu_share(core.pid, args.seconds)
        if not args.keep_hung:
            disable = {}
            disabling = threading.Thread(target=lambda: disable.update(text=call(
                "set_controller_plugins_enabled", {"pluginIds": ["figures.hang"], "enabled": False})))
            disabling.start()
            time.sleep(1)
            out["get_devices 1 s into the disable"] = call("get_devices")
            disabling.join()
            out["disable the hung plugin"] = disable["text"]
            out["core CPU after the disable"] = "%.0f %% of a core" % cpu_share(core.pid, args.seconds)
        timed_shutdown(core.process, out)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("core", nargs="?", default="build/release/VelkoraCore")
    parser.add_argument("--before", help="another core, measured first in the same run")
    parser.add_argument("--wait", type=float, default=5, help="seconds an answer is waited for")
    parser.add_argument("--seconds", type=float, default=3, help="length of the frame and CPU windows")
    parser.add_argument("--keep-hung", action="store_true", help="shut down without disabling the plugin")
    parser.add_argument("--case", choices=sorted(CASES), default="loop", help="how the plugin stops in its on_tick")
    args = parser.parse_args()
    need_private_network()
    results = [(label, path, measure(path, args)) for label, path in builds(args.core, args.before)]
    print("load average %s" % load_average())
    for label, path, figures in results:
        print("%s: %s" % (label, path))
        for key, value in figures.items():
            print("  %-34s %s" % (key, value))


if __name__ == "__main__":
    main()
