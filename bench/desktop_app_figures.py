#!/usr/bin/env python3
"""Start-up time and memory of the desktop app, measured on a private X server and session bus.

    bench/desktop_app_figures.py [build folder (default build/release)] [shell (velkora)]

Starts the shell as a person does (no core running: it starts the one beside it) with a fresh
HOME, then reports
  - the time from exec to the window, to the first painted page (more than two colours in the
    window) and to the page's first request answered by the core (the core's debug log);
  - the resident memory (VmRSS) of the shell, its web process, its network process and the core,
    at idle and with ten devices of 1,000 LEDs live: an extension registers them and a Lua
    rainbow effect runs on each at 60 frames a second, so that the page receives every frame.
Needs Xvfb, dbus-daemon and xdotool (scripts/install-deps installs them). Nothing leaves the
loopback; the core's telemetry has no endpoint.
"""
import base64
import ctypes
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
SHELL = sys.argv[2] if len(sys.argv) > 2 else "velkora"
DEVICES, LEDS = 10, 1000

EXTENSION = """
return { on_start = function()
  for i = 1, %d do
    ext.register_device({controller_port = 'load:' .. i, model = 'Load Strip ' .. i, device_type = 'ledstrip',
                         outputs = {{id = 'strip', name = 'Strip', leds_count = %d}}})
  end
end }
""" % (DEVICES, LEDS)
RAINBOW = """
local offset = 0
return { on_tick = function(t, buffer)
  offset = (offset + 2) % 360
  local n = buffer:len()
  for i = 1, n do buffer:set_hsv(i, (offset + i * 360 / n) % 360, 1, 1) end
end }
"""


def install_plugin(config, manifest, script):
    folder = os.path.join(config, "plugins", hashlib.sha256(manifest["id"].encode()).hexdigest()[:16])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(folder, "main.lua"), "w") as f:
        f.write(script)


def install_load(config):
    """The extension of the load devices and the rainbow effect, in the plugins of the settings folder `config`."""
    install_plugin(config, {"id": "figures.load", "version": "1.0.0", "name": "Load", "publisher": "Velkora",
                            "type": "extension", "language": "lua", "entry": "main.lua"}, EXTENSION)
    install_plugin(config, {"id": "figures.rainbow", "version": "1.0.0", "name": "Rainbow", "publisher": "Velkora",
                            "type": "effect", "language": "lua", "entry": "main.lua"}, RAINBOW)


def fresh_home(root, **extra):
    """The environment of a user whose home and XDG folders are new folders under `root`, with no telemetry."""
    env = dict(os.environ)
    env.update(HOME=root + "/home", XDG_CONFIG_HOME=root + "/config", XDG_DATA_HOME=root + "/data",
               XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/runtime", **extra)
    for name in ("WAYLAND_DISPLAY", "VELKORA_TELEMETRY_ENDPOINT", "VELKORA_TELEMETRY_KEY"):
        env.pop(name, None)
    for sub in ("home", "config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True)
    return env


# ---- X: the colours of a rectangle of the screen ----
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.POINTER(XImage)
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
xlib.XDestroyImage = None  # a macro; the image's own destroy function is not reachable, so images are kept small


def distinct_colours(display, x, y, w, h):
    image = xlib.XGetImage(display, xlib.XDefaultRootWindow(display), x, y, w, h, 0xFFFFFFFF, 2)
    if not image:
        return 0
    im = image.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    step = im.bits_per_pixel // 8
    colours = set()
    for row in range(0, im.height, 2):
        line = raw[row * im.bytes_per_line: row * im.bytes_per_line + im.width * step]
        for col in range(0, len(line), step * 2):
            colours.add(line[col:col + 3])
    return len(colours)


# ---- a small WebSocket client of the core (no Origin, as native clients connect) ----
class Rpc:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        self.buffer = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 1

    def _read(self, n):
        while len(self.buffer) < n:
            self.buffer += self.sock.recv(65536)
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _frame(self):
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self._read(2), "big")
        elif length == 127:
            length = int.from_bytes(self._read(8), "big")
        return b0 & 0x0F, self._read(length)

    def call(self, method, params=None):
        ident = self.next_id
        self.next_id += 1
        payload = json.dumps({"jsonrpc": "2.0", "method": method, "params": params or {}, "id": ident}).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        header += bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            opcode, data = self._frame()
            if opcode != 1:
                continue
            message = json.loads(data)
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(message["error"]["message"])
                return message.get("result")


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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


def memory_report(shell_pid, label):
    parts = {SHELL: rss_kib(shell_pid)}
    for pid, comm in family(shell_pid).items():
        if comm.startswith("WebKitWebProces"):
            parts["web process"] = parts.get("web process", 0) + rss_kib(pid)
        elif comm.startswith("WebKitNetworkPr"):
            parts["network process"] = parts.get("network process", 0) + rss_kib(pid)
        elif comm == "VelkoraCore":
            parts["VelkoraCore"] = rss_kib(pid)
    print("%-28s %s" % (label + ":", ", ".join("%s %.1f MiB" % (k, v / 1024) for k, v in parts.items())))


def shut_down_core():
    """Asks the core on this network's control port to shut down; nothing when none listens."""
    try:
        with socket.create_connection(("127.0.0.1", 38967), timeout=2) as control:
            control.sendall(b'{"command":"shutdown"}\n')
            control.recv(256)
    except OSError:
        pass


def enter_private_network():
    """A network namespace of this process's own with the loopback up: the shell's core gets the fixed
    control port to itself, whatever else runs on the machine. False where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    import fcntl
    import struct
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    return True


def main():
    if not enter_private_network():
        print("(no private network here: a core already running on this machine would be attached to)")
    root = tempfile.mkdtemp(prefix="velkora-figures-")
    env = fresh_home(root, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory", GDK_BACKEND="x11", VELKORA_LOG="debug")
    # The core that a shell starts runs with the shell's settings folder as its own.
    install_load(os.path.join(root, "config", "com.velkora.desktop"))
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    env["DISPLAY"] = ":" + os.read(read_fd, 64).decode().strip()
    os.close(read_fd)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    display = xlib.XOpenDisplay(env["DISPLAY"].encode())
    core_log = os.path.join(root, "data", "com.velkora.desktop", "logs", "core", "core.log")
    shell = None
    try:
        started = time.monotonic()
        shell = subprocess.Popen([os.path.join(BUILD, SHELL)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window, painted, answered = None, None, None
        geometry = None
        while time.monotonic() - started < 120 and (painted is None or answered is None):
            if window is None:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velkora$"], env=env,
                                       capture_output=True, text=True).stdout.split()
                if found:
                    window = time.monotonic() - started
                    shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=env,
                                           capture_output=True, text=True).stdout
                    values = dict(line.split("=") for line in shape.split())
                    geometry = (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))
            if geometry and painted is None and distinct_colours(display, *geometry) > 2:
                painted = time.monotonic() - started
            if answered is None and os.path.exists(core_log):
                with open(core_log, errors="replace") as f:
                    if "websocket request completed" in f.read():
                        answered = time.monotonic() - started
            time.sleep(0.02)
        print("%s from %s" % (SHELL, BUILD), flush=True)
        print("exec to window:              %s" % ("%.0f ms" % (window * 1000) if window else "none"))
        print("exec to first painted page:  %s" % ("%.0f ms" % (painted * 1000) if painted else "none"))
        print("exec to first answered page request: %s" % ("%.0f ms" % (answered * 1000) if answered else "none"))

        # The core's port, as the shell logged it.
        with open(os.path.join(root, "data", "com.velkora.desktop", "logs", SHELL + ".log"), errors="replace") as f:
            urls = [json.loads(line).get("kv", {}).get("ws_url") for line in f if "[core] core started" in line]
        port = int(urls[-1].rsplit(":", 1)[1])
        rpc = Rpc(port)
        deadline = time.monotonic() + 30
        while len([d for d in rpc.call("get_devices") if d["port"].startswith("load:")]) < DEVICES:
            if time.monotonic() > deadline:
                raise RuntimeError("the load devices did not appear")
            time.sleep(0.2)
        time.sleep(10)
        memory_report(shell.pid, "idle, devices dark")
        for i in range(1, DEVICES + 1):
            rpc.call("set_scope_effect", {"port": "load:%d" % i, "effectId": "figures.rainbow"})
        time.sleep(15)
        memory_report(shell.pid, "10 x 1,000 LEDs live (15 s)")
        time.sleep(15)
        memory_report(shell.pid, "10 x 1,000 LEDs live (30 s)")
    finally:
        if shell:
            subprocess.run([os.path.join(BUILD, SHELL), "--core-shutdown-ui"], env=env, timeout=30)
            try:
                shell.wait(15)
            except subprocess.TimeoutExpired:
                shell.kill()
        # The core the shell started.
        shut_down_core()
        time.sleep(2)
        bus.terminate()
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
