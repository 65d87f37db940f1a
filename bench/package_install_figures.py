#!/usr/bin/env python3
"""The real core installing a package whose .velignore holds long runs of "**/" segments.

    bench/package_install_figures.py [--core PATH] [--before PATH] [--rounds N] [--deadline S]

Starts VelkoraCore (default build/release/VelkoraCore; with --before also that other build, each
round one after the other) with a fresh HOME, in a network namespace of its own, and sends it over
the WebSocket a package of one plugin: a .velignore of four lines, each with forty "**/" segments
before a name, beside a dozen files up to nine folders deep. It reports
  - the time to the answer of `import_plugin_package`, and of `install_plugins` after it (or that
    none came within the deadline, default 120 s);
  - the slowest answer to `get_core_config_dir` that a second client asked every 100 ms
    meanwhile (the core stays responsive).
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import FigureCore, Rpc, builds, manifest, need_private_network, package_base64  # noqa: E402

RUN = "**/" * 40


def hostile_package():
    files = {
        "p/manifest.json": json.dumps(manifest("figures.hostile", "effect", "Hostile", publisher="Figures")),
        "p/main.lua": "return {}\n",
        "p/.velignore": RUN + "secret.lua\n" + RUN + "cache/\n" + RUN + "q/" + RUN + "nothing.lua\n",
        "p/lib/a/b/secret.lua": "x",
        "p/lib/a/cache/blob.bin": "x",
    }
    for i in range(6):
        files["p/lib/a/b/c/d/e/f/g/h/mod%d.lua" % i] = "x"
    for i in range(4):
        files["p/lib/a/b/c/part%d.lua" % i] = "x"
    return package_base64(files.items())


def call_within(rpc, method, params, deadline):
    """The method's result and its time in seconds, or (None, None) when no answer came in time."""
    rpc.sock.settimeout(max(0.1, deadline - time.monotonic()))
    start = time.monotonic()
    try:
        return rpc.call(method, params), time.monotonic() - start
    except (socket.timeout, TimeoutError):
        return None, None


def watch(port, stop, slowest):
    rpc = Rpc(port)
    try:
        while not stop.is_set():
            start = time.monotonic()
            rpc.call("get_core_config_dir")
            slowest[0] = max(slowest[0], time.monotonic() - start)
            stop.wait(0.1)
    except OSError:  # no answer within the client's 10 s
        slowest[0] = float("inf")
    rpc.close()


def one_run(core_path, package, deadline_s):
    with FigureCore("velkora-package-") as core:
        port = core.start(core_path)
        if port is None:
            return "the core did not start"
        rpc = Rpc(port)
        loaded_by = time.monotonic() + 30
        while rpc.call("get_startup_status")["plugins"].get("state") not in ("complete", "failed"):
            if time.monotonic() > loaded_by:
                return "the plugins did not load"
            time.sleep(0.05)
        stop, slowest = threading.Event(), [0.0]
        watcher = threading.Thread(target=watch, args=(port, stop, slowest))
        watcher.start()
        deadline = time.monotonic() + deadline_s
        imported, t_import = call_within(rpc, "import_plugin_package",
                                         {"fileName": "hostile.velplugin", "data": package}, deadline)
        if imported is None:
            text = "import: no answer after %.0f s" % deadline_s
        else:
            installed, t_install = call_within(rpc, "install_plugins",
                                               {"sessionId": imported["sessionId"], "pluginIds": ["figures.hostile"]},
                                               deadline)
            if installed is None:
                text = "import %.3f s, install: no answer after %.0f s" % (t_import, deadline_s - t_import)
            else:
                text = "import %.3f s, install %.3f s (%s)" % (t_import, t_install, ", ".join(installed))
        stop.set()
        watcher.join(30)
        return text + "; slowest answer to the other client %.3f s" % slowest[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before", help="another build's VelkoraCore, measured in the same rounds")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--deadline", type=float, default=120)
    args = parser.parse_args()
    need_private_network()
    package = hostile_package()
    for r in range(args.rounds):
        for label, path in builds(args.core, args.before):
            print("round %d, %s (%s): %s" % (r + 1, label, path, one_run(path, package, args.deadline)), flush=True)


if __name__ == "__main__":
    main()
