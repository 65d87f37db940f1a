#!/usr/bin/env python3
"""The real core stopping extensions that wait: in a name lookup that the DNS server never
answers, in a pipe's read, in os.execute, and beside a spawned shell with two children of its own.

    bench/extension_stop_figures.py [--before CORE] [--rounds N] [--answer-after S] [--case NAME ...] [CORE]

Starts VelkoraCore (default build/release/VelkoraCore; with --before, that core first, in the same
rounds) alone with a fresh HOME, in a network and mount namespace of the script's own: the system
resolver's configuration there names a DNS server of the script's own on 127.0.0.1, which takes
every query and answers none (until a case tells it to). Each case installs extensions that each
register a device and then wait, and once they are inside their wait it reports
  - for the cases of one waiting extension ("lookup tcp", "lookup http", "lookup stream", "popen",
    "os.execute", "spawned shell"): how long its disable takes to answer, how long after the answer
    its device is still listed, and 3 s after the answer whether its thread still runs and how many
    of the programs it started still run; then the shutdown's time and exit status, and how many of
    those programs outlive the core;
  - "shutdown": a lookup, a pipe's read and a spawned shell at once, and the core shut down: its
    time and exit status, and how many programs of the extensions outlive it;
  - "enabled again": an extension in a lookup disabled and at once enabled again; --answer-after
    seconds after the disable was asked the DNS server answers the lookups held ("no such name"),
    and 3 s later whether the device of the new run is still listed;
  - "another change": while an extension in a lookup is being disabled, how long the disable of
    another extension, asked 1 s later on a connection of its own, takes to answer.
The shutdown goes through the control socket; a core still running after 20 s is killed. What
the extensions started and still runs at the end of a case is killed. Nothing leaves the loopback;
the core's telemetry has no endpoint.
"""
import argparse
import ctypes
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (FigureCore, Rpc, builds, install_plugin, load_average, manifest,  # noqa: E402
                            need_private_network, timed_call, timed_shutdown)

HOST = "never.answers.test"
URL = "http://%s/" % HOST


# ---- the resolver of the script's own ----
def point_resolver_at_loopback():
    """A mount namespace of this process's own whose /etc/resolv.conf names 127.0.0.1, with time-outs
    longer than any case; ends the script where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        sys.exit("a mount namespace of its own is needed (for the resolver's configuration)")
    if libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0:  # MS_REC | MS_PRIVATE
        sys.exit("the mounts of the namespace cannot be made private")
    with tempfile.NamedTemporaryFile("w", prefix="velkora-resolv-", delete=False) as conf:
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    bound = libc.mount(conf.name.encode(), b"/etc/resolv.conf", None, 0x1000, None)  # MS_BIND
    os.unlink(conf.name)
    if bound != 0:
        sys.exit("/etc/resolv.conf cannot be replaced in the namespace")


class SilentDns:
    """A DNS server on 127.0.0.1:53 that holds every query; `answer_held` answers those held so far
    with "no such name"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.lock = threading.Lock()
        self.held = []
        self.count = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            with self.lock:
                self.held.append((data, peer))
                self.count += 1

    def queries(self):
        with self.lock:
            return self.count

    def answer_held(self):
        with self.lock:
            held, self.held = self.held, []
        for data, peer in held:
            end = 12
            while end < len(data) and data[end] != 0:
                end += 1 + data[end]
            end += 5  # the zero label, the type and the class
            if len(data) < 12 or end > len(data):
                continue
            flags = bytes([0x80 | (data[2] & 0x79), 0x80 | 3])  # a response, recursion available, NXDOMAIN
            self.sock.sendto(data[:2] + flags + data[4:6] + bytes(6) + data[12:end], peer)


# ---- what runs ----
def live_processes(command):
    """The processes (zombies not counted) whose command line is `command`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                line = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if line == command and state not in ("Z", "X"):
            found.append(int(name))
    return found


def threads_named(pid, name):
    count = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                count += f.read().strip() == name[:15]
    except OSError:
        pass
    return count


def listed(rpc, port):
    return any(d.get("port") == port for d in rpc.call("get_devices"))


# ---- the extensions ----
class Waiter:
    """An extension "f.<name>" that registers the device "<name>:1" and then waits in `wait`;
    `commands` are the command lines of what it starts, `lookups` how many lookups it makes."""

    def __init__(self, name, wait, permissions=(), commands=(), lookups=0):
        self.id, self.port = "f." + name, name + ":1"
        self.wait, self.permissions, self.commands, self.lookups = wait, list(permissions), list(commands), lookups

    def install(self, plugins):
        script = """return { on_start = function()
  ext.register_device({controller_port = '%s', outputs = {{id = 'strip', leds_count = 3}}})
  %s
end }
""" % (self.port, self.wait)
        install_plugin(plugins, manifest(self.id, "extension", permissions=self.permissions), script)


def waiters(case, base):
    """The extensions of a case; `base` keeps the programs of one round apart from another's."""
    sleep = lambda n: "sleep %d" % (base + n)  # noqa: E731
    tcp = Waiter("tcp", "ext.net.tcp.connect{host = '%s', port = 80}" % HOST, ["network:tcp"], lookups=1)
    again = Waiter("again", "pcall(ext.net.tcp.connect, {host = '%s', port = 80}) while true do ext.sleep(100) end"
                   % HOST, ["network:tcp"], lookups=1)
    popen = Waiter("popen", "io.popen('%s'):read('a')" % sleep(1), commands=[sleep(1)])
    spawn = Waiter("spawn", "ext.spawn_process('sh', {'-c', '%s & %s'}) while true do ext.sleep(1000) end"
                   % (sleep(3), sleep(4)), ["process"], [sleep(3), sleep(4)])
    return {
        "lookup tcp": [tcp],
        "lookup http": [Waiter("http", "ext.net.http.request{url = '%s'}" % URL, ["network:http"], lookups=1)],
        "lookup stream": [Waiter("stream", "local h = ext.net.http.stream{url = '%s'} "
                                 "while true do ext.net.http.read(h, 1000) end" % URL, ["network:http"], lookups=1)],
        "popen": [popen],
        "os.execute": [Waiter("execute", "os.execute('%s')" % sleep(2), commands=[sleep(2)])],
        "spawned shell": [spawn],
        "shutdown": [tcp, popen, spawn],
        "enabled again": [again],
        "another change": [tcp, Waiter("other", "while true do ext.sleep(100) end")],
    }[case]


CASES = ["lookup tcp", "lookup http", "lookup stream", "popen", "os.execute", "spawned shell", "shutdown",
         "enabled again", "another change"]


def programs_running(exts):
    return sum(len(live_processes(c)) for w in exts for c in w.commands)


def kill_programs(exts):
    for w in exts:
        for command in w.commands:
            for pid in live_processes(command):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass


def await_waiting(rpc, exts, dns, queries_before, wait=20):
    """True once every extension lists its device and is inside its wait (its lookups asked, its
    programs running)."""
    lookups = sum(w.lookups for w in exts)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        devices = {d.get("port") for d in rpc.call("get_devices")}
        if (all(w.port in devices for w in exts) and dns.queries() - queries_before >= 2 * lookups
                and all(live_processes(c) for w in exts for c in w.commands)):
            return True
        time.sleep(0.05)
    return False


def set_enabled(rpc, ext, enabled):
    """Sets the extension's enabled state: the time the answer took, in seconds."""
    started = time.monotonic()
    rpc.call("set_extension_plugins_enabled", {"pluginIds": [ext.id], "enabled": enabled})
    return time.monotonic() - started


def measure(core_path, case, dns, base, args):
    out = {}
    exts = waiters(case, base)
    with FigureCore("velkora-extstop-") as core:
        config, logs = os.path.join(core.root, "velkora-config"), os.path.join(core.root, "velkora-logs")
        for w in exts:
            w.install(os.path.join(config, "plugins"))
        queries = dns.queries()
        port = core.start(core_path, "--config-dir", config, "--log-dir", logs)
        if port is None:
            sys.exit("%s did not start" % core_path)
        rpc = Rpc(port)
        rpc.sock.settimeout(30)
        try:
            if not await_waiting(rpc, exts, dns, queries):
                out["extensions"] = "not all inside their wait after 20 s"
                return out
            first = exts[0]
            if case == "shutdown":
                rpc.close()
                timed_shutdown(core.process, out)
                out["programs running after the core"] = programs_running(exts)
                return out
            if case == "another change":
                other = {}
                asker = threading.Thread(target=lambda: other.update(
                    text=timed_call(port, 30, "set_extension_plugins_enabled",
                                    {"pluginIds": [exts[1].id], "enabled": False})[1]))
                timer = threading.Timer(1.0, asker.start)
                timer.start()
                out["disable of the waiting one"] = "%.0f ms" % (set_enabled(rpc, first, False) * 1000)
                timer.join()
                asker.join()
                out["disable of another, asked 1 s in"] = other["text"]
            elif case == "enabled again":
                asked = time.monotonic()
                out["disable"] = "%.0f ms" % (set_enabled(rpc, first, False) * 1000)
                out["enable"] = "%.0f ms" % (set_enabled(rpc, first, True) * 1000)
                listed_again = False
                while not listed_again and time.monotonic() - asked < args.answer_after:
                    listed_again = listed(rpc, first.port)
                    time.sleep(0.05)
                out["new run's device listed"] = "yes" if listed_again else "no"
                time.sleep(max(0.0, args.answer_after - (time.monotonic() - asked)))
                dns.answer_held()
                time.sleep(3)
                out["device 3 s after the lookups end"] = "listed" if listed(rpc, first.port) else "gone"
                out["its threads then"] = threads_named(core.pid, "ext-" + first.id)
            else:
                answered = set_enabled(rpc, first, False)
                out["disable"] = "%.0f ms" % (answered * 1000)
                after = time.monotonic()
                while listed(rpc, first.port) and time.monotonic() - after < 10:
                    time.sleep(0.02)
                still = time.monotonic() - after
                out["device listed after the answer"] = ("%.0f ms" % (still * 1000) if still < 10
                                                         else "still after 10 s")
                time.sleep(max(0.0, 3 - (time.monotonic() - after)))
                out["thread 3 s after the answer"] = ("running" if threads_named(core.pid, "ext-" + first.id)
                                                      else "ended")
                if first.commands:
                    out["programs running then"] = "%d of %d" % (programs_running(exts), len(first.commands))
            rpc.close()
            timed_shutdown(core.process, out)
            if any(w.commands for w in exts):
                out["programs running after the core"] = programs_running(exts)
        finally:
            kill_programs(exts)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("core", nargs="?", default="build/release/VelkoraCore")
    parser.add_argument("--before", help="another core, measured in the same rounds")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--answer-after", type=float, default=8,
                        help="seconds after the disable that the lookups of \"enabled again\" are answered")
    parser.add_argument("--case", action="append", choices=CASES, help="only these cases (default: all)")
    args = parser.parse_args()
    need_private_network()
    point_resolver_at_loopback()
    dns = SilentDns()
    cores = builds(args.core, args.before)
    results = []
    for r in range(args.rounds):
        for c, case in enumerate(args.case or CASES):
            for b, (label, path) in enumerate(cores):
                base = 70000 + ((r * len(CASES) + c) * len(cores) + b) * 10
                results.append((r + 1, case, label, path, measure(path, case, dns, base, args)))
    print("load average %s" % load_average())
    for r, case, label, path, figures in results:
        print("round %d, %s, %s: %s" % (r, case, label, path))
        for key, value in figures.items():
            print("  %-34s %s" % (key, value))


if __name__ == "__main__":
    main()
