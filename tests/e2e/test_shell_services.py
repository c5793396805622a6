"""The shell's services seen from outside: the front end's log files, the application commands with a
recording `xdg-open` on PATH, launch at login, and the page facilities (files, HTTP, dialogs, window
operations, the island window, process exit) on real GTK windows.

The release build runs the built-in front end; the development build runs this test's own pages, which
wait for the test's go-ahead by polling /cmd/<name> on the page server."""

import json
import os
import re
import shutil
import stat
import subprocess
import unittest

import harness

PORT = 5173
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] "

STUB = """#!/bin/sh
PATH=/usr/bin:/bin
tmp="$QM_XDG_RECORDS/.tmp.$$"
printf '%s\\n' "$#" > "$tmp"
for a in "$@"; do printf '%s\\0' "$a" >> "$tmp"; done
mv "$tmp" "$QM_XDG_RECORDS/run.$$"
"""


def logs_dir(session):
    return session.path(".local", "share", "com.quillmere.app", "logs")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def install_stub(session):
    """Puts a recording xdg-open first on the program's PATH; answers the directory of its records."""
    bin_dir = os.path.join(session.root, "stub-bin")
    records = os.path.join(session.root, "xdg-records")
    os.makedirs(bin_dir)
    os.makedirs(records)
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write(STUB)
    os.chmod(script, stat.S_IRWXU)
    session.env["PATH"] = bin_dir + os.pathsep + session.env.get("PATH", "/usr/bin:/bin")
    session.env["QM_XDG_RECORDS"] = records
    return records


def stub_runs(records):
    runs = []
    for name in sorted(os.listdir(records)):
        if not name.startswith("run."):
            continue
        with open(os.path.join(records, name), "rb") as f:
            data = f.read()
        head, _, rest = data.partition(b"\n")
        args = [a.decode("utf-8") for a in rest.split(b"\0")[:-1]]
        assert len(args) == int(head), (head, args)
        runs.append(args)
    return runs


@harness.skip_unless("release")
class BuiltInFrontEndLogTest(harness.SessionTestCase):
    def test_the_front_end_logs_its_start(self):
        program = self.session.launch()
        self.window("羽澜 Quillmere", 90)
        log = os.path.join(logs_dir(self.session), "quillmere.log")
        text = harness.wait_until(
            lambda: os.path.exists(log) and "启动完成" in read(log) and read(log), 90, "the start-up log lines")
        lines = text.splitlines()
        self.assertTrue(any(re.fullmatch(STAMP + r"\[INFO\] \[boot\] 主窗口启动", line) for line in lines), text)
        self.assertTrue(any(re.fullmatch(STAMP + r"\[INFO\] \[boot\] 启动完成", line) for line in lines), text)
        self.assertFalse(os.path.exists(os.path.join(logs_dir(self.session), "quillmere.error.log")), text)
        self.assertTrue(program.running())

    def test_the_main_window_opens_the_island_and_the_island_hides(self):
        if shutil.which("xdotool") is None:
            self.skipTest("xdotool is not installed")
        self.session.launch()
        main = self.window("羽澜 Quillmere", 90)
        log = os.path.join(logs_dir(self.session), "quillmere.log")
        harness.wait_until(lambda: os.path.exists(log) and "启动完成" in read(log), 90, "the front end's start")

        # The island button is the page's first control: Tab reaches it, Return presses it.
        self.keys(main, "Tab", "Return")
        island = harness.wait_until(
            lambda: [w for w in self.session.x.windows_named("灵动岛") if w.viewable], 30, "the island window")[0]
        self.assertEqual((island.width, island.height), (360, 72))
        harness.wait_until(lambda: "[INFO] [island] 灵动岛已打开" in read(log), 30, "the island page")
        self.keys(island, "Tab", "Return")
        harness.wait_until(lambda: not self.session.x.windows_named("灵动岛")[0].viewable, 30, "the island to hide")

        # Pressed again, the button shows the same window rather than opening a second one.
        self.keys(main, "Return")
        harness.wait_until(lambda: self.session.x.windows_named("灵动岛")[0].viewable, 30, "the island again")
        self.assertEqual(len(self.session.x.windows_named("灵动岛")), 1)

    def keys(self, window, *keys):
        args = ["xdotool", "windowfocus", "--sync", str(window.id)]
        for key in keys:
            args += ["key", key]
        result = subprocess.run(args, env=self.session.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)


COMMON = r"""
const q = window.__QUILLMERE__;
const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
const attempt = async (cmd, args) => {
  try { return ['ok', await q.invoke(cmd, args)]; } catch (e) { return ['err', String(e && e.message || e)]; }
};
const go = async (name) => {
  for (;;) {
    const r = await fetch('/cmd/' + name, { cache: 'no-store' });
    if ((await r.text()) === '1') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
};
// The test's next request for this page ('' while there is none).
const next = async () => {
  for (;;) {
    const r = await fetch('/next', { cache: 'no-store' });
    const action = await r.text();
    if (action) return action;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
};
const steps = async (actions) => {
  for (;;) {
    const action = await next();
    if (actions[action]) await actions[action]();
  }
};
"""

MAIN_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head>
<body>
<script>
""" + COMMON + r"""
(async () => {
  const exit = () => q.invoke('plugin:process|exit', { code: 7 });
  if ((await (await fetch('/cmd/restarted', { cache: 'no-store' })).text()) === '1') {
    await report('restarted', await attempt('get_app_version', {}));
    await steps({ exit });
    return;
  }
  const out = {};
  try {
    out.logInfo = await attempt('log_write', { level: 'info', message: '第一行' });
    out.logWarn = await attempt('log_write', { level: 'warn', scope: 'e2e', message: '写入', fields: { b: '羽', a: 1 } });
    out.logBad = await attempt('log_write', { level: 'INFO', message: 'x' });

    out.version = await attempt('get_app_version', {});
    out.appVersion = await attempt('plugin:app|version', {});
    out.url = await attempt('open_external_url', { url: 'HTTPS://Example.com/a b' });
    out.url2 = await attempt('open_external_url', { url: 'https://example.com/q?x=1;$(id)' });
    out.path = await attempt('open_path', { path: '/' });
    out.pathBlocked = await attempt('open_path', { path: '/usr/bin/env.sh' });
    out.logsFolder = await attempt('open_logs_folder', {});
    out.autostartOn = await attempt('set_autostart_enabled', { enabled: true });
    out.autostartState = await attempt('is_autostart_enabled', {});

    out.fsWrite = await attempt('plugin:fs|write_text_file',
      { path: 'e2e-notes/note.txt', data: '羽澜', options: { baseDir: 'AppData' } });
    out.fsMkdir = await attempt('plugin:fs|mkdir', { path: 'e2e-notes', options: { baseDir: 'AppData', recursive: true } });
    out.fsWrite2 = await attempt('plugin:fs|write_text_file',
      { path: 'e2e-notes/note.txt', data: '羽澜', options: { baseDir: 'AppData' } });
    out.fsRead = await attempt('plugin:fs|read_text_file', { path: 'e2e-notes/note.txt', options: { baseDir: 'AppData' } });
    out.fsOutside = await attempt('plugin:fs|read_text_file', { path: '/etc/hostname' });

    const fetched = await attempt('plugin:http|fetch', { clientConfig: { url: 'http://127.0.0.1:5173/data.json' } });
    out.fetch = fetched[0] === 'ok' ? [fetched[1].status, fetched[1].body] : fetched;

    out.island = await attempt('plugin:webview|create_webview_window', { options: {
      label: 'dynamic-island', url: 'index.html?window=dynamic-island', title: 'e2e-island',
      width: 360, height: 72, decorations: false, alwaysOnTop: true, skipTaskbar: true } });
    out.islandAgain = await attempt('plugin:webview|create_webview_window', { options: { label: 'dynamic-island' } });
    out.shop = await attempt('plugin:webview|create_webview_window', { options: { label: 'price-session-jd' } });
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await report('main', out);

  await steps({
    // Dialogs answer when the "user" closes them: the test presses the keys.
    dialogs: async () => {
      await report('message', await attempt('plugin:dialog|message',
        { title: 'e2e-message', message: '继续吗？', okButtonLabel: '继续', cancelButtonLabel: '取消' }));
      await report('open', await attempt('plugin:dialog|open', { options: { title: 'e2e-open' } }));
    },
    restart: () => attempt('plugin:process|restart', {}),
    exit,
  });
})();
</script>
</body></html>
"""

ISLAND_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e-island</title></head>
<body>
<script>
""" + COMMON + r"""
(async () => {
  const out = {};
  out.log = await attempt('log_write', { level: 'error', message: '灵动岛' });
  out.ignore = await attempt('plugin:window|set_ignore_cursor_events', { value: true });
  out.accept = await attempt('plugin:window|set_ignore_cursor_events', { value: false });
  out.drag = await attempt('plugin:window|start_dragging', {});
  out.visible = await attempt('plugin:window|is_visible', {});
  out.fs = await attempt('plugin:fs|exists', { path: '/tmp' });
  out.open = await attempt('plugin:webview|create_webview_window', { options: { label: 'ops' } });
  await report('island', out);
  await go('hide');
  await report('hidden', await attempt('plugin:window|hide', {}));
})();
</script>
</body></html>
"""

PLAIN_PAGE = "<!doctype html><html><body>e2e</body></html>"


@harness.skip_unless("dev")
class PageFacilitiesTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.go = set()
        self.actions = []

        def route(path):
            base, _, query = path.partition("?")
            if base == "/next":
                return "text/plain", self.actions.pop(0) if self.actions else ""
            if base.startswith("/cmd/"):
                return "text/plain", "1" if base[len("/cmd/"):] in self.go else "0"
            if base == "/index.html" and "window=main" in query:
                return "text/html; charset=utf-8", MAIN_PAGE
            if base == "/index.html" and "window=dynamic-island" in query:
                return "text/html; charset=utf-8", ISLAND_PAGE
            return None

        self.server = harness.PageServer(PORT, {
            "/index.html": ("text/html; charset=utf-8", PLAIN_PAGE),
            "/data.json": ("application/json", '{"from":"server"}'),
        }, route)
        self.addCleanup(self.server.close)

    def press(self, title, key):
        """Focuses the window titled `title` and presses `key` in it."""
        window = self.window(title, 30)
        result = subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id), "key", key],
                                env=self.session.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_commands_and_facilities_from_pages(self):
        records = install_stub(self.session)
        program = self.session.launch()
        main = self.server.wait_report("main", 90)
        self.assertNotIn("error", main, json.dumps(main, ensure_ascii=False))

        self.assertEqual(main["logInfo"], ["ok", None])
        self.assertEqual(main["logWarn"], ["ok", None])
        self.assertEqual(main["logBad"], ["err", "未知日志级别: INFO"])

        self.assertEqual(main["version"], ["ok", "1.1.1"])
        self.assertEqual(main["appVersion"], ["ok", "1.1.1"])
        self.assertEqual(main["url"], ["err", "仅支持合法的 http/https 链接"])
        self.assertEqual(main["url2"], ["ok", None])
        self.assertEqual(main["path"], ["ok", None])
        self.assertEqual(main["pathBlocked"], ["err", "不允许打开可执行或脚本类文件"])
        self.assertEqual(main["logsFolder"], ["ok", None])
        self.assertEqual(main["autostartOn"], ["ok", None])
        self.assertEqual(main["autostartState"], ["ok", True])

        # Files: only once the directory exists, and nothing outside the application's directories.
        self.assertEqual(main["fsWrite"][0], "err")
        self.assertEqual(main["fsMkdir"], ["ok", None])
        self.assertEqual(main["fsWrite2"], ["ok", None])
        self.assertEqual(main["fsRead"], ["ok", "羽澜"])
        self.assertEqual(main["fsOutside"], ["err", "forbidden path: /etc/hostname"])
        self.assertEqual(main["fetch"], [200, '{"from":"server"}'])

        self.assertEqual(main["island"], ["ok", None])
        self.assertEqual(main["islandAgain"][0], "err")
        self.assertEqual(main["shop"], ["err", "the front end cannot open a window labelled price-session-jd"])

        # The island window: a real window with the island's own rights.
        island = self.server.wait_report("island", 60)
        self.assertEqual(island["log"], ["ok", None])
        self.assertEqual(island["ignore"], ["ok", None])
        self.assertEqual(island["accept"], ["ok", None])
        self.assertEqual(island["drag"], ["ok", None])
        self.assertEqual(island["visible"], ["ok", True])
        self.assertEqual(island["fs"], ["err", "Command plugin:fs|exists not allowed by ACL"])
        self.assertEqual(island["open"], ["err", "Command plugin:webview|create_webview_window not allowed by ACL"])
        self.assertTrue(self.window("e2e-island", 30).viewable)

        logs = logs_dir(self.session)
        main_log = read(os.path.join(logs, "quillmere.log")).splitlines()
        error_log = read(os.path.join(logs, "quillmere.error.log")).splitlines()
        self.assertEqual(len(main_log), 3, main_log)
        self.assertRegex(main_log[0], "^" + STAMP + r"\[INFO\] 第一行$")
        self.assertRegex(main_log[1], "^" + STAMP + r'\[WARN\] \[e2e\] 写入 \| fields: \{"a":1,"b":"羽"\}$')
        self.assertRegex(main_log[2], "^" + STAMP + r"\[ERROR\] 灵动岛$")
        self.assertEqual(error_log, main_log[1:])

        # The opener got each text whole as its only argument.
        runs = harness.wait_until(lambda: len(stub_runs(records)) >= 3 and stub_runs(records), 30,
                                  "three xdg-open runs")
        self.assertCountEqual(runs, [["https://example.com/q?x=1;$(id)"], ["/"], [logs]])

        text = read(self.session.path(".config", "autostart", "com.quillmere.app.desktop"))
        self.assertIn(f"\nExec={os.path.realpath(harness.BIN)} --autostart\n", text)

        self.go.add("hide")
        self.assertEqual(self.server.wait_report("hidden", 30), ["ok", None])
        harness.wait_until(lambda: not self.session.x.windows_named("e2e-island")[0].viewable, 30,
                           "the island window to be hidden")

        if shutil.which("xdotool") is not None:
            self.actions.append("dialogs")
            self.press("e2e-message", "Return")
            self.assertEqual(self.server.wait_report("message", 30), ["ok", True])
            self.press("e2e-open", "Escape")
            self.assertEqual(self.server.wait_report("open", 30), ["ok", None])

        # A restart replaces the process with a fresh start of the program, which loads its pages again.
        self.go.add("restarted")
        self.actions.append("restart")
        self.assertEqual(self.server.wait_report("restarted", 90), ["ok", "1.1.1"])
        self.assertTrue(program.running())

        self.actions.append("exit")
        self.assertEqual(program.wait_exit(30), 7)


if __name__ == "__main__":
    unittest.main()
