"""End-to-end harness: runs the real program on its own X server and session bus, with a temp home.

A Session owns one Xvfb display, one private D-Bus session bus (no service activation) and one temp
HOME with its XDG directories; every launch in it shares them, so a second launch meets the first one.
The X side (windows, their titles and map state, the input focus, screenshots) is read straight from
the server through libX11, and a PageServer on 127.0.0.1 serves test pages and collects their reports.
Everything waits with deadlines; nothing is left running.
"""

import ctypes
import errno
import ctypes.util
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

BIN = os.environ.get("QUILLMERE_BIN", "")
BUILD_KIND = os.environ.get("QUILLMERE_BUILD_KIND", "release")
# When set, screenshots and every session's logs are copied here.
ARTIFACTS = os.environ.get("QUILLMERE_E2E_ARTIFACTS", "")


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls `predicate` until it answers something true; fails with `what` at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


# The reasons given to cannot_run_here; run.py (how CTest runs each script) fails every other skip.
_STATED_REASONS = set()


def cannot_run_here(reason):
    """Skips the current case, saying why this machine or this build cannot run it: the one skip that
    CI accepts. A tool or helper program that scripts/install-deps or the build provides is not such a
    reason; without it the case fails."""
    _STATED_REASONS.add(reason)
    raise unittest.SkipTest(reason)


def stated(reason):
    """True when `reason` was given to cannot_run_here or skip_unless."""
    return reason in _STATED_REASONS


def skip_unless(kind):
    """Skips a test class or case unless the program was built as `kind` ("dev" or "release"): a stated
    reason, as CI's other stage runs them."""
    if BUILD_KIND == kind:
        return lambda item: item
    reason = f"needs a {kind} build (QUILLMERE_BUILD_KIND={BUILD_KIND})"
    _STATED_REASONS.add(reason)
    return unittest.skip(reason)


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In a child before exec: a test process killed outright (a CTest timeout) takes its servers along."""
    os.setsid()
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _kill_group(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=grace)


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Program:
    """One launch of the program; its standard error goes to a file."""

    def __init__(self, session, args, name):
        self.session = session
        self.stderr_path = os.path.join(session.root, f"{name}.stderr")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [BIN, *args],
            env=session.env,
            cwd=session.home,
            stdin=subprocess.DEVNULL,
            stdout=self._stderr,
            stderr=self._stderr,
            preexec_fn=_die_with_parent,
        )

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"the program did not end within {timeout} s") from None

    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        _kill_group(self.proc)
        self._stderr.close()


class Session:
    """A display, a session bus and a home directory for one test case."""

    def __init__(self, width=1920, height=1080):
        if not BIN or not os.access(BIN, os.X_OK):
            raise unittest.SkipTest("QUILLMERE_BIN does not name the program")
        for tool in ("Xvfb", "dbus-daemon"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        self.root = tempfile.mkdtemp(prefix="qm-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.programs = []
        self._logs = []
        self._xvfb = None
        self._bus = None
        self.x = None
        try:
            self.display = self._start_xvfb(width, height)
            self.bus_address = self._start_bus()
            self.env = self._environment()
            self.x = X11(self.display)
        except BaseException:
            self.close()
            raise

    def _log(self, name):
        log = open(os.path.join(self.root, name), "wb")
        self._logs.append(log)
        return log

    def _start_xvfb(self, width, height):
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=self._log("xvfb.log"),
            preexec_fn=_die_with_parent,
        )
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self._xvfb.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        return ":" + number.decode().strip()

    def _start_bus(self):
        socket_path = os.path.join(self.root, "bus")
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(socket=socket_path))
        self._bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._log("bus.log"),
            preexec_fn=_die_with_parent,
        )
        line = self._bus.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon did not start")
        return line

    def _environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND_"))}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "LANG": "C.UTF-8",
            "QUILLMERE_E2E": "1",
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        return env

    def launch(self, *args, name=None):
        program = Program(self, list(args), name or f"launch{len(self.programs) + 1}")
        self.programs.append(program)
        return program

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def close(self):
        for program in reversed(self.programs):
            program.stop()
        if self.x is not None:
            self.x.close()
            self.x = None
        _kill_group(self._bus)
        _kill_group(self._xvfb)
        if self._bus is not None and self._bus.stdout:
            self._bus.stdout.close()
        for log in self._logs:
            log.close()
        if ARTIFACTS:
            dest = os.path.join(ARTIFACTS, os.path.basename(self.root))
            shutil.copytree(self.root, dest, ignore=shutil.ignore_patterns("home", "bus", "runtime"),
                            dirs_exist_ok=True)
        shutil.rmtree(self.root, ignore_errors=True)


# ---- the X server, through libX11 -------------------------------------------------------------------

class _XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class _XImageFuncs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in
                ("create_image", "destroy_image", "get_pixel", "put_pixel", "sub_image", "add_pixel")]


class _XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
        ("f", _XImageFuncs),
    ]


_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Window:
    def __init__(self, wid, name, viewable, x, y, width, height):
        self.id, self.name, self.viewable = wid, name, viewable
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        state = "viewable" if self.viewable else "unmapped"
        return f"<window 0x{self.id:x} {self.name!r} {state} {self.width}x{self.height}+{self.x}+{self.y}>"


class Image:
    """Pixels as (r, g, b) rows, from a 24/32-bit capture."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb  # bytes, 3 per pixel

    def colours(self, step=4):
        seen = {}
        for y in range(0, self.height, step):
            row = y * self.width * 3
            for x in range(0, self.width, step):
                i = row + x * 3
                key = self.rgb[i:i + 3]
                seen[key] = seen.get(key, 0) + 1
        return seen

    def looks_blank(self):
        """True when one colour covers all but a sliver of the picture (nothing was drawn on it)."""
        seen = self.colours()
        total = sum(seen.values())
        return len(seen) < 3 or max(seen.values()) > total * 0.995

    def save_png(self, path):
        raw = b"".join(b"\x00" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3] for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
            f.write(chunk(b"IEND", b""))


class X11:
    def __init__(self, display):
        name = ctypes.util.find_library("X11")
        if name is None:
            raise unittest.SkipTest("libX11 is not installed")
        x = ctypes.CDLL(name)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        self._x = x
        # Windows come and go while we look: an X error must not end the test process.
        self._on_error = _ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open the display {display}")
        self.root = x.XDefaultRootWindow(self._dpy)
        self._net_wm_name = x.XInternAtom(self._dpy, b"_NET_WM_NAME", 0)
        self._utf8 = x.XInternAtom(self._dpy, b"UTF8_STRING", 0)
        self._lock = threading.Lock()

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def _name(self, wid):
        actual_type, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        status = self._x.XGetWindowProperty(self._dpy, wid, self._net_wm_name, 0, 4096, 0, self._utf8,
                                            ctypes.byref(actual_type), ctypes.byref(fmt), ctypes.byref(count),
                                            ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data:
            return None
        try:
            if fmt.value != 8:
                return None
            return ctypes.string_at(data, count.value).decode("utf-8", "replace")
        finally:
            self._x.XFree(data)

    def longs(self, wid, name):
        """A format-32 property of a window as integers (Xlib hands them out as longs); None when unset."""
        with self._lock:
            atom = self._x.XInternAtom(self._dpy, name.encode(), 1)
            if not atom:
                return None
            actual_type, fmt = ctypes.c_ulong(), ctypes.c_int()
            count, after = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            status = self._x.XGetWindowProperty(self._dpy, wid, atom, 0, 1024, 0, 0, ctypes.byref(actual_type),
                                                ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                                ctypes.byref(data))
            if status != 0 or not data:
                return None
            try:
                if fmt.value != 32:
                    return None
                values = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
                return [values[i] for i in range(count.value)]
            finally:
                self._x.XFree(data)

    def min_size(self, wid):
        """The minimum size a window asks the window manager for (WM_NORMAL_HINTS), or None."""
        hints = self.longs(wid, "WM_NORMAL_HINTS")
        if not hints or not hints[0] & (1 << 4):  # PMinSize
            return None
        return hints[5], hints[6]

    def decorated(self, wid):
        """False when the window asks for no frame (_MOTIF_WM_HINTS with decorations 0)."""
        hints = self.longs(wid, "_MOTIF_WM_HINTS")
        if not hints or not hints[0] & 2:  # MWM_HINTS_DECORATIONS
            return True
        return hints[2] != 0

    def windows(self):
        """The top-level windows with a title, bottom of the stack first."""
        with self._lock:
            self._x.XSync(self._dpy, 0)
            root_ret, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children = ctypes.POINTER(ctypes.c_ulong)()
            count = ctypes.c_uint()
            if not self._x.XQueryTree(self._dpy, self.root, ctypes.byref(root_ret), ctypes.byref(parent),
                                      ctypes.byref(children), ctypes.byref(count)):
                return []
            ids = [children[i] for i in range(count.value)]
            if children:
                self._x.XFree(children)
            out = []
            for wid in ids:
                name = self._name(wid)
                if name is None:
                    continue
                attrs = _XWindowAttributes()
                if not self._x.XGetWindowAttributes(self._dpy, wid, ctypes.byref(attrs)):
                    continue
                x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                self._x.XTranslateCoordinates(self._dpy, wid, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                              ctypes.byref(child))
                out.append(Window(wid, name, attrs.map_state == _IS_VIEWABLE, x.value, y.value, attrs.width,
                                  attrs.height))
            return out

    def windows_named(self, name):
        return [w for w in self.windows() if w.name == name]

    def focus(self):
        with self._lock:
            wid, revert = ctypes.c_ulong(), ctypes.c_int()
            self._x.XGetInputFocus(self._dpy, ctypes.byref(wid), ctypes.byref(revert))
            return wid.value

    def capture(self, window):
        """What the screen shows in the window's area (the root window's pixels there)."""
        with self._lock:
            x0, y0 = max(window.x, 0), max(window.y, 0)
            width, height = window.width - (x0 - window.x), window.height - (y0 - window.y)
            image = self._x.XGetImage(self._dpy, self.root, x0, y0, width, height, 0xFFFFFFFF, _Z_PIXMAP)
            if not image:
                raise RuntimeError("XGetImage failed")
            try:
                img = image.contents
                if img.bits_per_pixel != 32:
                    raise RuntimeError(f"unexpected pixel size {img.bits_per_pixel}")
                stride = img.bytes_per_line
                raw = ctypes.string_at(img.data, stride * img.height)
                rgb = bytearray(img.width * img.height * 3)
                for y in range(img.height):
                    row = raw[y * stride:y * stride + img.width * 4]
                    # 24-bit TrueColor in little-endian words: B, G, R, pad.
                    rgb[y * img.width * 3:(y + 1) * img.width * 3:3] = row[2::4]
                    rgb[y * img.width * 3 + 1:(y + 1) * img.width * 3:3] = row[1::4]
                    rgb[y * img.width * 3 + 2:(y + 1) * img.width * 3:3] = row[0::4]
                return Image(img.width, img.height, bytes(rgb))
            finally:
                destroy = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))(image.contents.f.destroy_image)
                destroy(image)


# ---- a page server on the loopback -------------------------------------------------------------------

def _send_page(handler, content_type, body):
    """Answers a GET with `body` (text or bytes), never cached."""
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Cache-Control", "no-store")
    handler.end_headers()
    handler.wfile.write(data)


class PageServer:
    """Serves `pages` (path -> (content type, body)) on 127.0.0.1 (and ::1 when it exists) at `port`;
    `route(path_with_query)`, when given, is asked first and may answer a page or None.
    A POST to /report/<name> records its JSON body under <name>; every request is logged."""

    def __init__(self, port, pages, route=None):
        self.pages = dict(pages)
        self.route = route
        self.reports = {}
        self.requests = []
        self._cond = threading.Condition()
        self._servers = []
        handler = self._handler()
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
            try:
                server = self._bind(server_class, (host, port), handler)
            except OSError:
                if family == socket.AF_INET:
                    raise
                continue
            self._servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()

    @staticmethod
    def _bind(server_class, address, handler, timeout=60):
        # The fixed development port may still be held for a moment by an earlier run on this machine.
        deadline = time.monotonic() + timeout
        while True:
            try:
                return server_class(address, handler)
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def _handler(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with owner._cond:
                    owner.requests.append(("GET", self.path))
                page = owner.route(self.path) if owner.route else None
                if page is None:
                    page = owner.pages.get(self.path.split("?", 1)[0])
                if page is None:
                    self.send_error(404)
                    return
                _send_page(self, *page)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with owner._cond:
                    owner.requests.append(("POST", self.path))
                if not self.path.startswith("/report/"):
                    self.send_error(404)
                    return
                try:
                    value = json.loads(body.decode("utf-8"))
                except ValueError:
                    value = {"unparsable": body.decode("utf-8", "replace")}
                with owner._cond:
                    owner.reports[self.path[len("/report/"):]] = value
                    owner._cond.notify_all()
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Methods", "POST")
                self.send_header("Access-Control-Allow-Headers", "Content-Type")
                self.end_headers()

        return Handler

    def count(self, method, path):
        """How many requests for `path` (with its query) arrived so far."""
        with self._cond:
            return sum(1 for m, p in self.requests if m == method and p == path)

    def forget_report(self, name):
        with self._cond:
            self.reports.pop(name, None)

    def wait_report(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while name not in self.reports:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out after {timeout} s waiting for the page's report {name!r}")
                self._cond.wait(left)
            return self.reports[name]

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


class ShopSite:
    """A shop's test origin on 127.0.0.1 at a free port (`origin`): `page(path)` answers a GET of `path`
    (without its query) with (content type, body), or None for a 404; the Cookie header of every GET is kept."""

    def __init__(self, page):
        self.requests = []  # (path, Cookie header or None)
        self._lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with owner._lock:
                    owner.requests.append((path, self.headers.get("Cookie")))
                answer = page(path)
                if answer is None:
                    self.send_error(404)
                    return
                _send_page(self, *answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def cookies_of(self, path):
        """The Cookie headers of the GETs of `path`, in order (None where there was none)."""
        with self._lock:
            return [cookie for p, cookie in self.requests if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SessionTestCase(unittest.TestCase):
    """A test case with a fresh Session in self.session; its programs' stderr is shown on failure."""

    def setUp(self):
        self.session = Session()
        self.addCleanup(self._close_session)

    def _close_session(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(test is self for test, _ in result.failures + result.errors)
        if failed:
            for program in self.session.programs:
                print(f"---- stderr of {os.path.basename(program.stderr_path)} ----")
                print(program.stderr()[-4000:])
        self.session.close()

    def window(self, name, timeout=60):
        """Waits for exactly one top-level window titled `name`."""
        found = wait_until(lambda: self.session.x.windows_named(name), timeout, f"the window {name!r}")
        self.assertEqual(len(found), 1, f"windows titled {name!r}: {found}")
        return found[0]

    def save(self, image, name):
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            image.save_png(os.path.join(ARTIFACTS, name))
