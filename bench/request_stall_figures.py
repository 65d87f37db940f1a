#!/usr/bin/env python3
"""The frames a client gets while its own slow request runs, measured on the real core.

    bench/request_stall_figures.py [--before PATH] [--core PATH] [--rounds N] [--files N] [--depth D]

Each round starts each core (--before, say the build of the commit before a change, then --core,
default build/release/VelkoraCore) alone with a fresh HOME, in a network namespace of its own: an
extension registers ten devices of 1,000 LEDs and a Lua rainbow runs on each at 60 frames a
second, as in desktop_app_figures.py. Two clients read every frame: one that sends nothing, and
one that sends `import_plugin_package` of a package of N small files (default 19,000), each in a
chain of D folders of its own (default 2), which the core takes a second or more to unpack (it
makes every folder and writes every file, then scans them), and reads on until its reply; then
`cancel_plugin_import` of that import, which removes those folders again (some seconds more).
For each request and each client (reading all the while: the request goes out from a thread of
its own) it reports, over the time from the request's sending to its reply,
  - the largest gap between two frames of one device, and the 99th percentile of those gaps;
  - the frames per second of the slowest device;
and the time the request took, and whether the core logged "websocket client lagged behind
event stream" (events lost to a client that fell a whole ring of 1,024 behind). Before the frames
start it also times 1,000 small requests ("get_core_config_dir") one after another: the round
trip of a request, median and 99th percentile.
Nothing leaves the loopback; the core's telemetry has no endpoint.
"""
import argparse
import json
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (DEVICES, FigureCore, FrameStream, Rpc, await_load_devices, builds,  # noqa: E402
                            install_load, load_average, manifest, need_private_network, package_base64, text_frame)

LAGGED = b"websocket client lagged behind event stream"
ROUND_TRIPS = 1000


def slow_package(files, depth):
    """The base64 text of a plugin package: one effect and `files` small files beside it, each in a chain of
    `depth` folders of its own (none: a hundred files to a folder)."""
    def assets():
        for i in range(files):
            folder = "/".join(["%d" % i] * depth) if depth else "%d" % (i // 100)
            yield "slow/assets/%s/%d.txt" % (folder, i), "asset %d\n" % i

    return package_base64([("slow/manifest.json", json.dumps(manifest("pkg.slow", "effect", "Slow"))),
                           ("slow/main.lua", "return {}\n"), *assets()])


class FrameReader(FrameStream):
    """Reads the server's frames from a socket and notes when each load device's frames arrive. The
    socket may be written from another thread meanwhile."""

    def __init__(self, rpc):
        super().__init__(rpc)
        self.stamps = {}

    def read(self, until_reply=None, stop=None, deadline=None):
        """Reads until a text message that starts with `until_reply` (answered), `stop` is set or `deadline` passes."""
        def running():
            return not (stop is not None and stop.is_set()) and (deadline is None or time.monotonic() <= deadline)

        for now in self.arrivals(running, timeout=0.1):
            for start, end in self.frames():
                if until_reply is not None and self.buf.startswith(until_reply, start):
                    reply = bytes(self.buf[start:end])
                    self.compact()
                    return reply
                device = self.load_device(start, end)
                if device is not None:
                    self.stamps.setdefault(device, []).append(now)
        return None


def window_figures(stamps, start, end):
    """The largest gap and the p99 gap (ms) between two frames of one device that overlap [start, end]
    (a stall that the reply ends counts whole), and the frame rate of its slowest device there."""
    gaps, rates = [], []
    for series in stamps.values():
        gaps += [b - a for a, b in zip(series, series[1:]) if b >= start and a <= end]
        rates.append(len([t for t in series if start <= t <= end]) / (end - start))
    gaps.sort()
    if not gaps or len(stamps) < DEVICES:
        return float("nan"), float("nan"), 0.0
    return gaps[-1] * 1000, gaps[(len(gaps) - 1) * 99 // 100] * 1000, min(rates)


def idle_reader(port, ready, stop, results):
    rpc = Rpc(port)
    rpc.call("get_startup_status")  # answered: the connection is subscribed
    reader = FrameReader(rpc)
    ready.set()
    reader.read(stop=stop)
    rpc.close()
    results.put(reader.stamps)


def send_all(sock, data):
    """Writes all of `data` to a socket that has a time-out for the reads of another thread."""
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except socket.timeout:
            continue


def request_frame(ident, method, params):
    return text_frame(json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}).encode())


def timed_request(reader, rpc, ident, frame):
    """Sends the request (a frame made beforehand: masking megabytes takes a while) from a thread of
    its own, as a page's socket sends while the page reads on, and reads frames until its reply:
    (sent, replied, reply)."""
    sent = time.monotonic()
    sender = threading.Thread(target=send_all, args=(rpc.sock, frame))
    sender.start()
    reply = reader.read(until_reply=b'{"id":%d,' % ident, deadline=time.monotonic() + 120)
    sender.join()
    if reply is None:
        sys.exit("no reply to request %d" % ident)
    return sent, time.monotonic(), reply


def lagged_records(log_dir):
    with open(os.path.join(log_dir, "core.log"), "rb") as f:
        return f.read().count(LAGGED)


def run_core(core_path, files_base64):
    """One core: its devices live, two readers, one slow request. Answers the figures."""
    with FigureCore("velkora-stall-") as core:  # the core alone, at its usual log level
        core.env["TMPDIR"] = os.path.join(core.root, "tmp")
        os.makedirs(core.env["TMPDIR"])
        install_load(core.plugins)
        log_dir = os.path.join(core.root, "logs")
        port = core.start(core_path, "--log-dir", log_dir)
        if port is None:
            sys.exit("the core %s did not start" % core_path)
        rpc = Rpc(port)
        if not await_load_devices(rpc, DEVICES, 60):
            sys.exit("the load devices did not appear")
        # The round trip of a small request, with no frames flowing yet.
        trips = []
        for _ in range(ROUND_TRIPS):
            t0 = time.perf_counter()
            rpc.call("get_core_config_dir")
            trips.append((time.perf_counter() - t0) * 1e6)
        trips.sort()
        for i in range(1, DEVICES + 1):
            rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})

        ctx = multiprocessing.get_context("fork")
        ready, stop, results = ctx.Event(), ctx.Event(), ctx.Queue()
        idle = ctx.Process(target=idle_reader, args=(port, ready, stop, results))
        idle.start()
        ready.wait(30)
        import_frame = request_frame(77, "import_plugin_package", {"fileName": "slow.velplugin", "data": files_base64})
        reader = FrameReader(rpc)
        reader.read(deadline=time.monotonic() + 2)  # past the first frames
        import_window = timed_request(reader, rpc, 77, import_frame)
        session = json.loads(import_window[2]).get("result", {}).get("sessionId")
        if not session:
            sys.exit("the import failed: %s" % import_window[2][:300])
        lagged_after_import = lagged_records(log_dir)
        cancel_frame = request_frame(78, "cancel_plugin_import", {"sessionId": session})
        reader.read(deadline=time.monotonic() + 0.3)
        cancel_window = timed_request(reader, rpc, 78, cancel_frame)
        reader.read(deadline=time.monotonic() + 0.5)
        stop.set()
        idle_stamps = results.get(timeout=30)
        idle.join(10)
        rpc.close()

        def figures(window, lagged):
            sent, replied, _ = window
            return {"took": (replied - sent) * 1000, "requesting": window_figures(reader.stamps, sent, replied),
                    "idle": window_figures(idle_stamps, sent, replied), "lagged": lagged}
        return {"trip": (trips[len(trips) // 2], trips[len(trips) * 99 // 100]),
                "import": figures(import_window, lagged_after_import),
                "cancel": figures(cancel_window, lagged_records(log_dir) - lagged_after_import)}


def client_text(figures):
    largest, p99, fps = figures
    return "largest gap %.0f ms, p99 %.0f ms, slowest device %.1f fps" % (largest, p99, fps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", default="build/release/VelkoraCore")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=19000)
    parser.add_argument("--depth", type=int, default=2)
    args = parser.parse_args()
    need_private_network()
    package = slow_package(args.files, args.depth)
    cores = builds(args.core, args.before)
    print("%d rounds, a package of %d files, each %s (%.1f MB of base64); load average at start %s"
          % (args.rounds, args.files, "in %d folders of its own" % args.depth if args.depth else "a hundred to a folder",
             len(package) / 1e6, load_average()))
    for label, path in cores:
        print("%s: %s" % (label, path))
    for r in range(args.rounds):
        for label, path in cores:
            result = run_core(path, package)
            print("round %d, %s: small request round trip median %.0f us, p99 %.0f us"
                  % (r + 1, label, *result["trip"]), flush=True)
            for name in ("import", "cancel"):
                figures = result[name]
                print("  %s: request %.0f ms; requesting client: %s; idle client: %s; lagged records %d"
                      % (name, figures["took"], client_text(figures["requesting"]), client_text(figures["idle"]),
                         figures["lagged"]), flush=True)
    print("load average at end %s" % load_average())


if __name__ == "__main__":
    main()
