"""The tray icon and the quick-add key, driven from outside the program: a status-area host of our own
on the session's bus clicks the icon (left: `main` comes forward; right: the tray menu opens with its
top-left corner at the pointer and its page is told), and key presses under X reach the page. A
combination another X client already holds leaves one line on standard error and start-up goes on.
The development build's pages report what they received to the test's server."""

import ctypes
import ctypes.util
import json
import os
import queue
import shutil
import subprocess
import threading
import unittest

import harness

MAIN, MENU = "羽澜 Quillmere", "羽澜托盘菜单"
FAKE_HOST = os.path.join(os.path.dirname(harness.BIN), "fake_status_host") if harness.BIN else ""
PORT = 5173
TAKEN_LINE = "[main] 注册 Ctrl+Shift+T 全局快捷键失败: "

# Development build: the pages of `main` and `tray-menu` listen and tell the test what arrived.
REPORTER = r"""<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const q = window.__QUILLMERE__;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const label = new URLSearchParams(location.search).get('window');
  const seen = {};
  for (const name of EVENTS) {
    await q.listen(name, (e) => {
      seen[name] = (seen[name] || 0) + 1;
      report(label + ':' + name + ':' + seen[name], e.payload);
    });
  }
  report(label + ':listening', EVENTS);
  EXTRA
})();
</script></body></html>"""

PAGES = {
    "main": ["shortcut-quick-add", "tray-menu:opened"],
    "tray-menu": ["tray-menu:opened"],
}


# More script for a window's page, set by a test before it launches the program.
EXTRA = {}


def route(path):
    if path.split("?", 1)[0] != "/index.html":
        return None
    label = path.split("window=", 1)[1].split("&", 1)[0] if "window=" in path else ""
    events = PAGES.get(label, [])
    page = REPORTER.replace("EVENTS", json.dumps(events)).replace("EXTRA", EXTRA.get(label, ""))
    return "text/html; charset=utf-8", page


class StatusHost:
    """The fake_status_host helper: a watcher and host on the session bus, one JSON line per event."""

    def __init__(self, session):
        self._log = open(os.path.join(session.root, "status-host.stderr"), "wb")
        self.proc = subprocess.Popen([FAKE_HOST, session.bus_address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log, env=session.env, preexec_fn=harness._die_with_parent)
        self._lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.wait("ready", 30)

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(json.loads(raw.decode("utf-8")))

    def wait(self, event, timeout, **match):
        """The next line of `event` whose fields equal `match` (earlier ones that did are kept too)."""
        for line in self.seen:
            if line["event"] == event and all(line.get(k) == v for k, v in match.items()):
                self.seen.remove(line)
                return line
        deadline = harness.time.monotonic() + timeout
        while True:
            left = deadline - harness.time.monotonic()
            if left <= 0:
                raise harness.Timeout(f"timed out after {timeout} s waiting for the host's {event} {match}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line["event"] == event and all(line.get(k) == v for k, v in match.items()):
                return line
            self.seen.append(line)

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def click(self, kind, x, y):
        method = {"activate": "Activate", "context": "ContextMenu", "secondary": "SecondaryActivate"}[kind]
        self.send(f"{kind} {x} {y}")
        return self.wait("reply", 30, method=method)["error"]

    def properties(self):
        self.send("properties")
        return self.wait("properties", 30)

    def close(self):
        harness._kill_group(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()


class KeyGrab:
    """Another X client that holds Ctrl+Shift+T (with and without NumLock) for as long as it lives."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x = x
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open the display {display}")
        code = x.XKeysymToKeycode(self._dpy, x.XStringToKeysym(b"t"))
        control, shift, num_lock = 1 << 2, 1 << 0, 1 << 4
        for mods in (control | shift, control | shift | num_lock):
            x.XGrabKey(self._dpy, code, mods, x.XDefaultRootWindow(self._dpy), 1, 1, 1)
        x.XSync(self._dpy, 0)

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None


class TrayAndShortcutsTest(harness.SessionTestCase):
    def setUp(self):
        if not FAKE_HOST or not os.access(FAKE_HOST, os.X_OK):
            self.fail("fake_status_host is not built beside the program (the build's target e2e_programs builds it)")
        super().setUp()
        self.server = None
        EXTRA.clear()
        if harness.BUILD_KIND == "dev":
            self.server = harness.PageServer(PORT, {}, route)
            self.addCleanup(self.server.close)

    def host(self):
        host = StatusHost(self.session)
        self.addCleanup(host.close)
        return host

    def report(self, name, timeout=60):
        return self.server.wait_report(name, timeout) if self.server else None

    def menu_at(self, x, y):
        def placed():
            found = [w for w in self.session.x.windows_named(MENU) if w.viewable]
            return found[0] if found and (found[0].x, found[0].y) == (x, y) else None
        return harness.wait_until(placed, 30, f"the tray menu shown at ({x}, {y})")

    def test_clicks_raise_main_and_open_the_menu_at_the_pointer(self):
        host = self.host()
        program = self.session.launch()
        main = self.window(MAIN)
        host.wait("registered", 60)
        props = host.properties()
        self.assertEqual(props["Title"], MAIN)
        self.assertEqual(props["ToolTip"], MAIN)
        self.assertEqual(props["Status"], "Active")
        self.assertFalse(props["ItemIsMenu"])
        self.assertTrue(props["IconPixmap"], props)
        self.assertTrue(all(w == h and n == w * h * 4 for w, h, n, _ in props["IconPixmap"]), props)

        # The menu exists hidden from the start.
        menu = self.window(MENU)
        self.assertFalse(menu.viewable)
        if self.server:
            self.report("tray-menu:listening")
            self.report("main:listening")

        self.assertEqual(host.click("context", 300, 400), "")
        menu = self.menu_at(300, 400)
        self.assertEqual((menu.width, menu.height), (168, 128))
        harness.wait_until(lambda: self.session.x.focus() == menu.id, 30, "the tray menu to get the input focus")
        if self.server:
            self.assertIs(self.report("tray-menu:tray-menu:opened:1"), False)

        # A second right click elsewhere moves it and tells it again.
        self.assertEqual(host.click("context", 1700, 20), "")
        self.menu_at(1700, 20)
        if self.server:
            self.assertIs(self.report("tray-menu:tray-menu:opened:2"), False)
            self.assertNotIn("main:tray-menu:opened:1", self.server.reports)  # to the menu only

        # Left click: `main` comes forward.
        self.assertEqual(host.click("activate", 5, 5), "")
        harness.wait_until(lambda: self.session.x.focus() == main.id, 30, "`main` to get the input focus")
        # A middle click does nothing.
        self.assertEqual(host.click("secondary", 5, 5), "")
        self.assertTrue(program.running())

    @harness.skip_unless("dev")
    def test_a_status_look_reaches_the_host(self):
        # The page asks for the "danger" look: its picture comes from icons/ beside the program.
        EXTRA["main"] = "report('main:look', await q.invoke('set_tray_icon', { state: 'danger' }));"
        host = self.host()
        self.session.launch()
        host.wait("registered", 60)
        self.assertIsNone(self.report("main:look"))
        host.wait("signal", 30, member="NewToolTip")
        props = host.properties()
        self.assertEqual(props["ToolTip"], "羽澜 Quillmere - 有过期任务")
        width, _, _, middle = props["IconPixmap"][-1]
        self.assertEqual(width, 64)
        alpha, red, green, blue = (int(middle[i:i + 2], 16) for i in range(0, 8, 2))
        self.assertEqual(alpha, 255, middle)
        self.assertGreater(red, max(green, blue) + 60, f"the danger picture is red, not {middle}")

    def test_an_icon_appears_when_a_host_starts_later(self):
        program = self.session.launch()
        self.window(MAIN)
        host = self.host()
        host.wait("registered", 60)
        self.assertEqual(host.click("context", 40, 50), "")
        self.menu_at(40, 50)
        self.assertTrue(program.running())

    def test_ctrl_shift_t_reaches_the_page_and_raises_main(self):
        if shutil.which("xdotool") is None:
            self.skipTest("xdotool is not installed")
        host = self.host()
        self.session.launch()
        main = self.window(MAIN)
        host.wait("registered", 60)
        if self.server:
            self.report("main:listening")
        # Take the focus away from `main` first: the tray menu gets it.
        self.assertEqual(host.click("context", 200, 200), "")
        menu = self.menu_at(200, 200)
        harness.wait_until(lambda: self.session.x.focus() == menu.id, 30, "the tray menu to get the input focus")

        subprocess.run(["xdotool", "key", "ctrl+shift+t"], env=self.session.env, check=True, timeout=30)
        harness.wait_until(lambda: self.session.x.focus() == main.id, 30, "`main` to get the input focus")
        if self.server:
            self.assertIsNone(self.report("main:shortcut-quick-add:1"))

    def test_a_key_held_by_another_client_is_reported_and_start_up_goes_on(self):
        grab = KeyGrab(self.session.display)
        self.addCleanup(grab.close)
        program = self.session.launch()
        self.window(MAIN)
        harness.wait_until(lambda: TAKEN_LINE in program.stderr(), 60, "the line about Ctrl+Shift+T")
        # The tray icon was built after it, and the program runs on.
        host = self.host()
        host.wait("registered", 60)
        self.assertTrue(program.running())
        if harness.BUILD_KIND == "release":
            config = self.session.path(".config", "com.quillmere.app")
            harness.wait_until(lambda: any("quillmere.db" in f for _, _, f in os.walk(config)), 60,
                               "the front end's database (the boot went on)")
        lines = [line for line in program.stderr().splitlines() if line.startswith(TAKEN_LINE)]
        self.assertEqual(len(lines), 1, program.stderr())
        self.assertIn("Ctrl+Shift+T is already taken by another program", lines[0])


if __name__ == "__main__":
    unittest.main()
