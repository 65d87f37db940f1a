#!/usr/bin/env python3
"""Start-up time and memory of the desktop app beside its floor, measured on private X servers and session buses.

    bench/desktop_app_figures.py [--rounds N] [--startup-only] [--before BUILD] [--with-env NAME=VALUE ...]
                                 [build folder (default build/release)] [shell ...]

The shells default to velkora and velkora-simple. Each round first starts the floor,
bench/velkora_webview_floor of the build (the shells' web-view host showing a page of one line),
then each shell as a person does (no core running: it starts the one beside it), every program
with a fresh HOME on an X server and session bus of its own. With --before, each shell of that
other build (say, of the commit before a change) runs in the same rounds, right before the same
shell of the build, and is shown beside it as "<shell> (before)". With --with-env NAME=VALUE,
the floor and each shell run a second time in the same rounds with that variable in their
environment, shown as "<program> [NAME=VALUE]", each such shell set beside the floor run that way
(--with-env given more than once: all its settings in those runs).
For each it reports
  - the time from exec to the window, to the first painted page (more than two colours inside
    the window's frame) and, for a shell, to the page's first request answered by the core (the
    core's debug log), with the page's own start-up marks from webview.log ("frontend.first_paint":
    when the navigation began, the document and the main script arrived, the modules were
    evaluated, the languages were ready, the first screen was rendered and painted);
  - the resident memory (VmRSS) of the program, its web processes, its network process and the
    core, at idle and, for a shell, with ten devices of 1,000 LEDs live: an extension registers
    them and a Lua rainbow effect runs on each at 60 frames a second, so that the page receives
    every frame; and the share of a processor that the web processes and the core take while
    those devices are live;
  - the same start-up figures of a second start ("warm start"), right after the program ended, in
    the same home and on the same X server: the files it reads are in the page cache then, and the
    program finds what its first start left in its home (settings, web data and caches).
A summary gives, over the rounds, the range of each figure and of its ratio to (or difference
from) the floor of the same round, beside the goal, the load average of the machine, and the size
of each page's main script (raw and gzip: the entry, with the start chunk it loads after the first
frame) and of the chunks it loads later. Needs Xvfb,
dbus-daemon and xdotool (scripts/install-deps installs them). Nothing leaves the loopback; the
core's telemetry has no endpoint.
"""
import argparse
import ctypes
import glob
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figure_support import (DEVICES, Rpc, await_load_devices, cpu_seconds, enter_private_network,  # noqa: E402
                            fresh_home, install_load, rss_kib, shut_down_core)

FLOOR = "floor"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE_FOLDERS = {"velkora": "shell", "velkora-simple": "simple"}


def programs_beside(build, folder):
    """The shells, their core and helper in `folder` (hard links where the file system allows), with
    the load plugins as the core's built-in ones: the simple shell's core loads no others."""
    os.makedirs(folder)
    for program in ("velkora", "velkora-simple", "VelkoraCore", "velkora-launch-after"):
        source, target = os.path.join(build, program), os.path.join(folder, program)
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    install_load(os.path.join(folder, "plugins"))


# ---- X: the colours of a rectangle of the screen ----
class XImage(ctypes.Structure):
    pass


XImage._fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                   ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                   ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                   ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                   ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                   # XDestroyImage is a macro over the image's own function table, whose first two
                   # entries are create_image and destroy_image.
                   ("create_image", ctypes.c_void_p),
                   ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage)))]


xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.POINTER(XImage)
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]

xlib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.POINTER(ctypes.c_ulong)] + \
    [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
xlib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong)]
# A window that is gone between two looks is an error of the server, not the end of this script.
X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
xlib.XSetErrorHandler(X_ERROR_HANDLER)


def window_rectangle(display, window):
    """(x, y, width, height) of `window` on the screen, None when it is gone."""
    root, x, y, border = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint()
    width, height, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    if not xlib.XGetGeometry(display, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y), ctypes.byref(width),
                             ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
        return None
    child = ctypes.c_ulong()
    if not xlib.XTranslateCoordinates(display, window, xlib.XDefaultRootWindow(display), 0, 0, ctypes.byref(x),
                                      ctypes.byref(y), ctypes.byref(child)):
        return None
    return x.value, y.value, width.value, height.value


# The window's frame (GTK's resize edges and border) is left out of the painted test: only what the
# web view draws counts.
FRAME_INSET = 12


def start_x_server(attempts=10):
    """A private Xvfb, its display name and a connection to it. The server picks a free display
    number; one that another program took at the same moment makes it end, and it is started again
    (the error names what the last one said)."""
    said = ""
    for _ in range(attempts):
        read_fd, write_fd = os.pipe()
        with tempfile.TemporaryFile() as errors:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                    pass_fds=(write_fd,), stderr=errors)
            os.close(write_fd)
            name = ":" + os.read(read_fd, 64).decode().strip()
            os.close(read_fd)
            deadline = time.monotonic() + 5
            while xvfb.poll() is None and time.monotonic() < deadline:
                display = xlib.XOpenDisplay(name.encode())
                if display:
                    return xvfb, name, display
                time.sleep(0.05)
            xvfb.terminate()
            xvfb.wait()
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()
        time.sleep(0.2)
    raise RuntimeError("cannot start a private X server" + (": " + said.splitlines()[-1] if said else ""))


def distinct_colours(display, x, y, w, h):
    x, y, w, h = x + FRAME_INSET, y + FRAME_INSET, w - 2 * FRAME_INSET, h - 2 * FRAME_INSET
    if w <= 0 or h <= 0:
        return 0
    image = xlib.XGetImage(display, xlib.XDefaultRootWindow(display), x, y, w, h, 0xFFFFFFFF, 2)
    if not image:
        return 0
    im = image.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    step = im.bits_per_pixel // 8
    im.destroy_image(image)
    colours = set()
    for row in range(0, h, 2):
        line = raw[row * im.bytes_per_line: row * im.bytes_per_line + w * step]
        for col in range(0, len(line), step * 2):
            colours.add(line[col:col + 3])
            if len(colours) > 2:
                return len(colours)
    return len(colours)


def processes():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        out[int(name)] = (comm, ppid)
    return out


def family(root):
    """The descendants of `root` with their program names."""
    table = processes()
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (comm, ppid) in table.items():
            if ppid == parent and pid not in found:
                found[pid] = comm
                frontier.append(pid)
    return found


def by_part(program_pid, value):
    """`value(pid)` summed over each part of the program: its web processes ("web"), its network
    process ("network") and the core ("core")."""
    parts = {}
    for pid, comm in family(program_pid).items():
        part = ("web" if comm.startswith("WebKitWebProces") else "network" if comm.startswith("WebKitNetworkPr")
                else "core" if comm == "VelkoraCore" else None)
        if part:
            parts[part] = parts.get(part, 0) + value(pid)
    return parts


def cpu_time(program_pid):
    """Processor seconds used so far by the program's web processes (together) and by the core."""
    used = by_part(program_pid, cpu_seconds)
    used.pop("network", None)
    return used


def memory(program_pid):
    """Resident MiB of the program, its web processes (together), its network process and the core."""
    parts = {"program": rss_kib(program_pid) / 1024}
    parts.update({part: kib / 1024 for part, kib in by_part(program_pid, rss_kib).items()})
    return parts


def memory_text(name, parts):
    labels = (("program", name), ("web", "web process"), ("network", "network process"), ("core", "VelkoraCore"))
    return ", ".join("%s %.1f MiB" % (label, parts[key]) for key, label in labels if key in parts)


def page_records(log_folder):
    """The fields of each "frontend.first_paint" record in webview.log so far, in order."""
    path = os.path.join(log_folder, "webview.log")
    records = []
    if not os.path.exists(path):
        return records
    with open(path, errors="replace") as f:
        for line in f:
            if "frontend.first_paint" not in line:
                continue
            try:
                message = json.loads(line)["message"]
                if isinstance(message, str):
                    message = json.loads(message)
                records.append(message.get("ctx"))
            except (ValueError, KeyError, TypeError):
                continue
    return records


def page_record(log_folder, wait=5, skip=0):
    """The fields of the page's "frontend.first_paint" record in webview.log after the first `skip`
    ones (those of earlier starts), waiting for it up to `wait` seconds, or None."""
    deadline = time.monotonic() + wait
    while True:
        records = page_records(log_folder)
        if len(records) > skip:
            return records[skip]
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def answers_logged(core_log):
    """How many requests the core's debug log says it answered."""
    if not os.path.exists(core_log):
        return 0
    with open(core_log, errors="replace") as f:
        return f.read().count("websocket request completed")


def page_breakdown(record, exec_epoch_ms):
    """The page's marks as times since exec: navigation start, then each mark."""
    origin = record.get("timeOrigin")
    if origin is None:
        return None
    start = origin - exec_epoch_ms
    points = [("navigation", 0)]
    for key in ("document", "mainScript"):
        if record.get(key) is not None:
            points.append((key, record[key]))
    points += sorted(record.get("marks", {}).items(), key=lambda item: item[1])
    return [(name, start + value) for name, value in points]


def start_and_watch(program, env, display, log_folder, is_floor):
    """Starts `program` and watches it until its page is painted and, for a shell, its first request
    answered: (the child, its start-up figures)."""
    core_log = os.path.join(log_folder, "core", "core.log")
    # The records of earlier starts in the same home.
    earlier_pages, earlier_answers = len(page_records(log_folder)), answers_logged(core_log)
    figures = {"load": os.getloadavg()[0]}
    exec_epoch_ms = time.time() * 1000
    started = time.monotonic()
    child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window, painted, answered = None, None, None
    window_id = None
    while time.monotonic() - started < 120 and (painted is None or (answered is None and not is_floor)):
        if window is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velkora$"], env=env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                window, window_id = time.monotonic() - started, found[0]
        if window_id and painted is None:
            # Read each time: a window can be shown before it takes its first size and place.
            rectangle = window_rectangle(display, int(window_id))
            if rectangle and distinct_colours(display, *rectangle) > 2:
                painted = time.monotonic() - started
        if not is_floor and answered is None and answers_logged(core_log) > earlier_answers:
            answered = time.monotonic() - started
        time.sleep(0.01)
    figures.update(window=window, painted=painted, answered=answered)
    if not is_floor:
        record = page_record(log_folder, skip=earlier_pages)
        figures["page"] = page_breakdown(record, exec_epoch_ms) if record else None
    return child, figures


def stop(program, child, env, is_floor):
    """Ends the program as its user would (a shell through the core it started, which ends too)."""
    if is_floor:
        child.send_signal(signal.SIGTERM)
    else:
        subprocess.run([program, "--core-shutdown-ui"], env=env, timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    try:
        child.wait(15)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    if not is_floor:
        # The core the shell started.
        shut_down_core()
        time.sleep(2)


def run_once(build, name, startup_only=False, extra_env=None):
    """Starts `name` (FLOOR or a shell) on an X server of its own and measures it (its start-up alone
    when `startup_only`); then starts it a second time, right after it ended, in the same home and
    on the same X server (the files it reads are in the page cache then), and measures that start-up
    too, as "warm". `extra_env`: more variables of the program's environment."""
    is_floor = name == FLOOR
    root = tempfile.mkdtemp(prefix="velkora-figures-")
    program = os.path.join(build, "bench", "velkora_webview_floor")
    if not is_floor:
        program = os.path.join(root, "bin", name)
        programs_beside(build, os.path.join(root, "bin"))
    env = fresh_home(root, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory", GDK_BACKEND="x11", VELKORA_LOG="debug")
    env.update(extra_env or {})
    log_folder = os.path.join(root, "data", "com.velkora.desktop", "logs")
    xvfb, env["DISPLAY"], display = start_x_server()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    result = {"name": name}
    child = None
    try:
        child, figures = start_and_watch(program, env, display, log_folder, is_floor)
        result.update(figures)
        if startup_only:
            pass
        elif is_floor:
            time.sleep(10)
            result["idle"] = memory(child.pid)
        else:
            measure_memory(name, child, log_folder, result)
        stop(program, child, env, is_floor)
        child, figures = start_and_watch(program, env, display, log_folder, is_floor)
        result["warm"] = figures
        stop(program, child, env, is_floor)
        child = None
        return result
    finally:
        if child:
            stop(program, child, env, is_floor)
        xlib.XCloseDisplay(display)
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


def measure_memory(name, child, log_folder, result):
    """The memory of a shell idle, then with the load devices live."""
    # The core's port, as the shell logged it.
    with open(os.path.join(log_folder, name + ".log"), errors="replace") as f:
        urls = [json.loads(line).get("kv", {}).get("ws_url") for line in f if "core started" in line]
    urls = [url for url in urls if url]
    port = int(urls[-1].rsplit(":", 1)[1])
    rpc = Rpc(port)
    if not await_load_devices(rpc, DEVICES, 30):
        raise RuntimeError("the load devices did not appear")
    time.sleep(10)
    result["idle"] = memory(child.pid)
    for i in range(1, DEVICES + 1):
        rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})
    time.sleep(15)
    result["live15"] = memory(child.pid)
    used, since = cpu_time(child.pid), time.monotonic()
    time.sleep(15)
    result["live30"] = memory(child.pid)
    # The share of one processor that the web processes and the core took meanwhile.
    elapsed = time.monotonic() - since
    result["live_cpu"] = {part: 100 * (seconds - used.get(part, 0)) / elapsed
                          for part, seconds in cpu_time(child.pid).items()}
    rpc.close()


def ms(seconds):
    return "none" if seconds is None else "%.0f ms" % (seconds * 1000)


def start_text(name, figures, floor):
    """The start-up figures of a run beside the floor's of the same round (`floor`: those figures)."""
    line = "window %-8s painted %-8s" % (ms(figures["window"]), ms(figures["painted"]))
    if name != FLOOR:
        if floor and floor["painted"] and figures["painted"]:
            line += " (%.2f x floor)" % (figures["painted"] / floor["painted"])
        line += "  answered %s" % ms(figures["answered"])
        if floor and floor["painted"] and figures["answered"]:
            line += " (%.2f x floor's paint)" % (figures["answered"] / floor["painted"])
    return line + "  [load %.1f]" % figures["load"]


def print_run(round_number, result, floor):
    name = result["name"]
    print("round %d  %-24s %s" % (round_number, result.get("label", name), start_text(name, result, floor)), flush=True)
    if result.get("page"):
        print("         page marks since exec: " + ", ".join("%s %.0f" % point for point in result["page"]))
    if name != FLOOR and result.get("page") is None:
        print("         (no frontend.first_paint record in webview.log)")
    for key, label in (("idle", "idle"), ("live15", "live 15 s"), ("live30", "live 30 s")):
        if key in result:
            print("         %-10s %s" % (label + ":", memory_text(name if name != FLOOR else "floor", result[key])), flush=True)
    if "live_cpu" in result:
        print("         processor, live 15-30 s: %s" % ", ".join(
            "%s %.0f %%" % (label, result["live_cpu"][key]) for key, label in (("web", "web processes"), ("core", "VelkoraCore"))
            if key in result["live_cpu"]), flush=True)
    warm = result.get("warm")
    if warm:
        print("         warm start: %s" % start_text(name, warm, floor.get("warm") if floor else None), flush=True)
        if warm.get("page"):
            print("         page marks since exec: " + ", ".join("%s %.0f" % point for point in warm["page"]))


def span(values, form):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    low, high = min(values), max(values)
    return form % low if form % low == form % high else (form % low) + "-" + (form % high)


def source_of(build):
    """The source tree of a CMake build folder."""
    with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    return SOURCE


def bundle_sizes(source=SOURCE):
    """(page, main script raw, gzip, later chunks count, raw, gzip) of each built page of `source`."""
    out = []
    for shell, folder in PAGE_FOLDERS.items():
        dist = os.path.join(source, folder, "dist")
        try:
            with open(os.path.join(dist, "index.html")) as f:
                entry = re.search(r'<script type="module"[^>]*src="/(assets/[^"]+\.js)"', f.read()).group(1)
        except (OSError, AttributeError):
            continue
        scripts = glob.glob(os.path.join(dist, "assets", "*.js"))
        # The first screen's script: the entry, with the start chunk that an entry loads once the
        # page's first frame is drawn.
        main = [os.path.abspath(os.path.join(dist, entry))]
        main += [os.path.abspath(path) for path in scripts if os.path.basename(path).startswith("start-")]

        def sizes(path):
            data = open(path, "rb").read()
            return len(data), len(gzip.compress(data, 9))

        firsts = [sizes(path) for path in main]
        others = [sizes(path) for path in scripts if os.path.abspath(path) not in main]
        out.append((shell, sum(r for r, _ in firsts), sum(p for _, p in firsts), len(others),
                    sum(r for r, _ in others), sum(p for _, p in others)))
    return out


def summary(rounds, shells, loads, sources, floor_of=None):
    """`floor_of`: the label of the floor run that each of `shells` is set beside (default the floor)."""
    floor_of = floor_of or {}
    print("\nsummary over %d round(s); load average (1 min) %.1f-%.1f over the runs" %
          (len(rounds), min(loads), max(loads)))
    floors = [r[FLOOR] for r in rounds]
    print("%-34s %-14s %s" % ("figure", "floor", "   ".join("%-30s" % s for s in shells)))

    def row(label, floor_text, cells, goal):
        print("%-34s %-14s %s   goal %s" % (label, floor_text, "   ".join("%-30s" % c for c in cells), goal))

    def timing(key, label, goal, against="painted", start=lambda r: r):
        """`start` picks the figures of a start from a run (the first start, or the warm one)."""
        cells = []
        for shell in shells:
            values = [start(r[shell]).get(key) for r in rounds]
            base = floor_of.get(shell, FLOOR)
            ratios = [start(r[shell])[key] / start(r[base])[against] for r in rounds
                      if start(r[shell]).get(key) and start(r[base]).get(against)]
            cells.append("%s s (%s x)" % (span(values, "%.2f"), span(ratios, "%.2f")))
        floor_text = span([start(f).get(key) for f in floors], "%.2f") + " s" if key != "answered" else "-"
        row(label, floor_text, cells, goal)

    timing("window", "exec -> window", "-", against="window")
    timing("painted", "exec -> first painted page", "<= 1.3 x")
    timing("answered", "exec -> first answered request", "<= 1.5 x floor's paint")
    warm = lambda run: run.get("warm") or {}
    timing("window", "warm start: exec -> window", "-", against="window", start=warm)
    timing("painted", "warm start: exec -> painted page", "<= 1.3 x", start=warm)
    timing("answered", "warm start: exec -> answered", "<= 1.5 x floor's paint", start=warm)

    def resident(part, key, label, goal):
        cells = []
        for shell in shells:
            values = [r[shell][key].get(part, 0) for r in rounds if key in r[shell]]
            base = floor_of.get(shell, FLOOR)
            extra = [r[shell][key].get(part, 0) - r[base]["idle"].get(part, 0) for r in rounds if key in r[shell]]
            cells.append("%s MiB (%s)" % (span(values, "%.0f"), span(extra, "%+.0f")))
        row(label, span([f["idle"].get(part, 0) for f in floors], "%.0f") + " MiB", cells, goal)

    if "idle" not in floors[0]:
        print_bundles(sources)
        return
    resident("web", "idle", "web process, idle", "<= floor + 60 MiB")
    resident("web", "live30", "web process, 10 x 1,000 LEDs live", "<= floor + 60 MiB")
    resident("program", "idle", "shell process, idle", "<= floor + 10 MiB")
    resident("program", "live30", "shell process, live", "<= floor + 10 MiB")
    resident("network", "idle", "network process, idle", "-")
    resident("core", "live30", "VelkoraCore, live", "-")
    for part, label in (("web", "web process CPU, live"), ("core", "VelkoraCore CPU, live")):
        cells = [span([r[shell]["live_cpu"].get(part) for r in rounds if "live_cpu" in r[shell]], "%.0f") + " % of a core"
                 for shell in shells]
        row(label, "-", cells, "-")
    print_bundles(sources)


def print_bundles(sources):
    """`sources`: (label suffix, source tree) of each measured build."""
    print("\npage scripts (from the dist folders): main script raw / gzip, then the chunks loaded later")
    for suffix, source in sources:
        for shell, raw, packed, count, chunk_raw, chunk_packed in bundle_sizes(source):
                print("  %-24s main %.0f kB / %.0f kB gzip; %d more chunk(s) %.0f kB / %.0f kB gzip   goal main <= 250 kB gzip" %
                  (shell + suffix, raw / 1000, packed / 1000, count, chunk_raw / 1000, chunk_packed / 1000))


def main():
    parser = argparse.ArgumentParser(description="Start-up time and memory of the desktop app beside its floor.")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of floor and shells (default 1)")
    parser.add_argument("--startup-only", action="store_true", help="measure the start-up alone, not the memory")
    parser.add_argument("--before", help="another build whose shells run beside the same shells of the build")
    parser.add_argument("--with-env", metavar="NAME=VALUE", action="append",
                        help="also run the floor and every shell with NAME=VALUE in their environment, in the same "
                             "rounds; such a shell is set beside the floor run the same way (given more than once, "
                             "every setting in the same runs)")
    parser.add_argument("build", nargs="?", default="build/release", help="build folder (default build/release)")
    parser.add_argument("shells", nargs="*", help="shells to measure (default velkora velkora-simple)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    shells = options.shells or ["velkora", "velkora-simple"]
    if not os.path.exists(os.path.join(build, "bench", "velkora_webview_floor")):
        sys.exit("no floor program %s (cmake --build %s --target velkora_webview_floor)" %
                 (os.path.join(build, "bench", "velkora_webview_floor"), build))
    if not enter_private_network():
        print("(no private network here: a core already running on this machine would be attached to)")
    print("desktop app figures of %s: %s beside the floor, %d round(s)" % (build, ", ".join(shells), options.rounds))
    # (label, build, program, more environment, label of its floor) of each run of a round, the floor first.
    runs = [(FLOOR, build, FLOOR, {}, FLOOR)]
    sources = [("", source_of(build))]
    if options.before:
        before = os.path.abspath(options.before)
        print("each shell beside the same shell of %s (before)" % before)
        sources.insert(0, (" (before)", source_of(before)))
    for shell in shells:
        if options.before:
            runs.append((shell + " (before)", before, shell, {}, FLOOR))
        runs.append((shell, build, shell, {}, FLOOR))
    if options.with_env:
        if any("=" not in setting for setting in options.with_env):
            sys.exit("--with-env takes NAME=VALUE")
        settings = dict(setting.split("=", 1) for setting in options.with_env)
        suffix = " [%s]" % " ".join(options.with_env)
        print("each program also with %s in its environment, as \"<program>%s\"" % (" ".join(options.with_env), suffix))
        # The floor run the same way first, as the floor of those shells (and itself set beside the floor).
        runs += [(label + suffix, folder, program, settings, FLOOR + suffix) for label, folder, program, _, _ in runs]
    rounds, loads = [], []
    for number in range(1, options.rounds + 1):
        results = {}
        for label, folder, name, extra, floor_label in runs:
            results[label] = run_once(folder, name, options.startup_only, extra)
            results[label]["label"] = label
            loads.append(results[label]["load"])
            print_run(number, results[label], results[floor_label] if label != floor_label else results[FLOOR])
        rounds.append(results)
    columns = [label for label, _, name, _, _ in runs if label != FLOOR]
    floor_of = {label: (floor_label if label != floor_label else FLOOR) for label, _, _, _, floor_label in runs}
    summary(rounds, columns, loads, sources, floor_of)

if __name__ == "__main__":
    main()
