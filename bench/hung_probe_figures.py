#!/usr/bin/env python3
"""The real core with a controller plugin that never returns while a device is probed.

    bench/hung_probe_figures.py [--before CORE] [--wait S] [--seconds S] [--case NAME ...] [--shutdown-at S] [CORE]

Starts VelkoraCore (default build/release/VelkoraCore; with --before, that core first, in the same
run) alone with a fresh HOME, in a network namespace of its own, with two pseudo-terminals named as
serial ports: the plugin "figures.steady" takes the second one and draws, the plugin "figures.hang"
loops for ever on the first one, in its entry script, its on_validate or its on_init (one case each;
"none" refuses the port at once, for comparison). Both plugins are offered every port; the hung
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
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_app_figures import Rpc, cpu_seconds, enter_private_network, fresh_home, install_plugin  # noqa: E402

SOLID = "return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }"

# Where figures.hang loops on the hung port (`mine`); it refuses every other port.
CASES = {
    "none": ("", "return false", ""),
    "entry script": ("if mine then while true do end end", "return false", ""),
    "on_validate": ("", "if mine then while true do end end return false", ""),
    "on_init": ("", "return mine", "while true do end"),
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


def manifest(plugin_id, kind, **extra):
    return dict({"id": plugin_id, "version": "1.0.0", "name": plugin_id, "publisher": "Velkora", "type": kind,
                 "language": "lua", "entry": "main.lua"}, **extra)


def timed(port, wait, method, params=None):
    """(answer or None, text): one call on a connection of its own, answered within `wait` seconds or not."""
    try:
        rpc = Rpc(port)
    except OSError as error:
        return None, "no connection: %s" % error
    rpc.sock.settimeout(wait)
    started = time.monotonic()
    try:
        result = rpc.call(method, params)
        return result, "%.1f ms" % ((time.monotonic() - started) * 1000)
    except socket.timeout:
        return None, "no answer in %.0f s" % wait
    except RuntimeError as error:
        return None, "error %r" % str(error)
    finally:
        rpc.close()


def cpu_share(pid, seconds):
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0) * 100


def control_shutdown():
    with socket.create_connection(("127.0.0.1", 38967), timeout=2) as control:
        control.sendall(b'{"command":"shutdown"}\n')
        control.recv(256)


def shutdown(core, out):
    started = time.monotonic()
    try:
        control_shutdown()
    except OSError as error:
        out["shutdown command"] = "failed: %s" % error
    try:
        status = core.wait(20)
        out["shutdown"] = "%.0f ms, exit status %d" % ((time.monotonic() - started) * 1000, status)
    except subprocess.TimeoutExpired:
        out["shutdown"] = "not ended after 20 s (killed)"


def measure(core_path, case, args):
    root = tempfile.mkdtemp(prefix="velkora-probe-")
    terminals = [os.openpty() for _ in range(2)]
    names = [os.ttyname(device) for _, device in terminals]
    hung_port, steady_port = names
    env = fresh_home(root, VELKORA_EXTRA_SERIAL_PORTS=":".join(names))
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VELKORA_LOG"):
        env.pop(name, None)
    config, logs = os.path.join(root, "velkora-config"), os.path.join(root, "velkora-logs")
    plugins = os.path.join(config, "plugins")
    install_plugin(plugins, manifest("figures.solid", "effect"), SOLID)
    install_plugin(plugins, manifest("figures.hang", "controller", match={"protocol": "serial"}),
                   hanging(hung_port, case))
    install_plugin(plugins, manifest("figures.steady", "controller", match={"protocol": "serial"}), steady(steady_port))
    core = subprocess.Popen([os.path.abspath(core_path), "--config-dir", config, "--log-dir", logs,
                             "--disable-pause-mode"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = {}
    try:
        port = None
        for line in core.stdout:
            if line.startswith(b"CORE_PORT="):
                port = int(line.split(b"=")[1])
                break
        if port is None:
            sys.exit("%s did not start" % core_path)
        announced = time.monotonic()
        threading.Thread(target=lambda: [None for _ in core.stdout], daemon=True).start()
        if args.shutdown_at is not None:
            time.sleep(args.shutdown_at)
            shutdown(core, out)
            return out

        listed = None
        while listed is None and time.monotonic() - announced < args.wait:
            devices, _ = timed(port, 2, "get_devices")
            if devices and any(d.get("port") == steady_port for d in devices):
                listed = time.monotonic() - announced
            else:
                time.sleep(0.1)
        out["steady device listed"] = ("after %.0f ms" % (listed * 1000) if listed is not None
                                       else "not within %.0f s" % args.wait)
        status, _ = timed(port, 2, "get_startup_status")
        if status:
            out["start-up status"] = "discovery %s, extensions %s" % (
                status.get("deviceDiscovery", {}).get("state"), status.get("extensions", {}).get("state"))

        scan = {}
        scanner = threading.Thread(target=lambda: scan.update(text=timed(port, args.wait, "scan_devices")[1]))
        scanner.start()
        time.sleep(0.5)
        out["get_devices during the scan"] = timed(port, args.wait, "get_devices")[1]
        scanner.join()
        out["scan_devices"] = scan["text"]
        out["core CPU afterwards"] = "%.0f %% of a core" % cpu_share(core.pid, args.seconds)
        shutdown(core, out)
    finally:
        if core.poll() is None:
            core.kill()
            core.wait()
        for pair in terminals:
            for fd in pair:
                os.close(fd)
        shutil.rmtree(root, ignore_errors=True)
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
    if not enter_private_network():
        sys.exit("a network namespace of its own is needed (the core's control port is fixed)")
    cores = ([("before", args.before)] if args.before else []) + [("after" if args.before else "core", args.core)]
    results = []
    for case in args.case or list(CASES):
        for label, path in cores:
            results.append((case, label, path, measure(path, case, args)))
    with open("/proc/loadavg") as f:
        print("load average %s" % " ".join(f.read().split()[:3]))
    for case, label, path, figures in results:
        print("%s, %s: %s" % (case, label, path))
        for key, value in figures.items():
            print("  %-30s %s" % (key, value))


if __name__ == "__main__":
    main()
