"""The IPC bridge in the development build, driven by the test's own pages: the development build loads
its windows from http://localhost:5173/, which this test serves."""

import json
import os
import signal
import unittest

import harness

PORT = 5173

# The `main` window's page: exercises the bridge and reports to the test's server. A cross-origin frame
# (127.0.0.1 is another origin than localhost) tries to reach the native side on its own.
MAIN_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head>
<body>
<script>
(async () => {
  const out = {};
  const report = (name, value) =>
    fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const q = window.__QUILLMERE__;
  try {
    out.bridge = typeof q;
    out.frozen = Object.isFrozen(q);
    out.keys = Object.keys(q).sort();
    out.replaced = (() => { try { window.__QUILLMERE__ = null; } catch (e) {} return window.__QUILLMERE__ === q; })();

    try { out.unknown = ['resolved', await q.invoke('e2e_no_such_command', {})]; }
    catch (e) { out.unknown = ['rejected', e]; }
    try { out.badArgs = ['resolved', await q.invoke('plugin:event|emit', {})]; }
    catch (e) { out.badArgs = ['rejected', e]; }
    out.emitAnswer = await q.invoke('plugin:event|emit', { event: 'e2e:nobody', payload: 1 });
    // Answers keep their JSON types, whether they travel as text or as themselves (null, true, false).
    const answers = [await q.invoke('is_e2e_mode_command'), await q.invoke('get_app_version'),
      await q.invoke('plugin:event|emit', { event: 'e2e:nobody', payload: 2 })];
    out.answers = answers.map((a) => [typeof a, a]);
    // A history change keeps the document's origin: calls still pass the address check.
    history.pushState(null, '', '/elsewhere/page.html#frag');
    out.afterPushState = await q.invoke('is_e2e_mode_command');
    history.replaceState(null, '', '/index.html?window=main');

    // listen, then emit to everyone: our own listener gets the event with its payload.
    const got = [];
    const unlisten = await q.listen('e2e:ping', (e) => got.push(e));
    const payload = { text: '羽澜 \u2028 <\/script> "quoted"', n: 1, list: [true, null] };
    await q.emit('e2e:ping', payload);
    const first = await new Promise((resolve) => {
      const check = () => (got.length ? resolve(got[0]) : setTimeout(check, 10));
      check();
    });
    out.received = first;

    // After unlisten, a later emit no longer arrives: a marker event emitted after it proves the ping
    // would have been delivered by then.
    await unlisten();
    const marker = new Promise((resolve) => q.listen('e2e:marker', () => resolve(true)));
    await q.emit('e2e:ping', { n: 2 });
    await q.emit('e2e:marker', null);
    await marker;
    out.afterUnlisten = got.length;
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await report('main', out);

  // The top frame may not leave our own origins: this navigation is refused and the page stays.
  window.location.href = 'http://127.0.0.1:5173/escaped.html';
  setTimeout(() => report('still-here', { href: window.location.href }), 1500);
})();
</script>
<iframe src="http://127.0.0.1:5173/frame.html"></iframe>
</body></html>
"""

FRAME_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const r = {};
  r.bridge = typeof window.__QUILLMERE__;
  try { r.parentBridge = typeof window.parent.__QUILLMERE__; } catch (e) { r.parentBridge = 'blocked'; }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmere;
  r.handler = !!handler;
  if (handler) {
    // The bridge's message with a guessed token: token, page address and call, a line each.
    const forged = '00000000000000000000000000000000\n' + 'http://localhost:5173/index.html?window=main\n' +
      JSON.stringify(['plugin:event|emit', { event: 'e2e:forged', payload: 1 }]);
    try { await handler.postMessage(forged); r.forged = 'accepted'; }
    catch (e) { r.forged = e && e.message; }
  }
  fetch('/report/frame', { method: 'POST', body: JSON.stringify(r) });
})();
</script>
</body></html>
"""

ESCAPED_PAGE = """<!doctype html><html><body><script>
fetch('/report/escaped', { method: 'POST', body: JSON.stringify({ href: location.href }) });
</script></body></html>"""

# Every other window gets a plain page.
PLAIN_PAGE = "<!doctype html><html><body>e2e</body></html>"


def route(path):
    """The `main` window gets the test page; every other window a plain one."""
    if path.split("?", 1)[0] == "/index.html" and "window=main" in path:
        return "text/html; charset=utf-8", MAIN_PAGE
    return None


def make_server():
    return harness.PageServer(PORT, {
        "/frame.html": ("text/html; charset=utf-8", FRAME_PAGE),
        "/escaped.html": ("text/html; charset=utf-8", ESCAPED_PAGE),
        "/index.html": ("text/html; charset=utf-8", PLAIN_PAGE),
    }, route)


def web_processes(parent):
    """The program's web-content processes (children named WebKitWebProcess)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


@harness.skip_unless("dev")
class DevIpcTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.server = make_server()
        self.addCleanup(self.server.close)

    def test_bridge_commands_events_and_refusals(self):
        self.session.launch()
        main = self.server.wait_report("main", 90)
        self.assertNotIn("error", main, json.dumps(main, ensure_ascii=False))

        self.assertEqual(main["bridge"], "object")
        self.assertTrue(main["frozen"])
        self.assertEqual(main["keys"], ["emit", "invoke", "listen"])
        self.assertTrue(main["replaced"], "the page could replace window.__QUILLMERE__")

        # Answers and rejections carry the native side's texts.
        self.assertEqual(main["unknown"], ["rejected", "command e2e_no_such_command not found"])
        self.assertEqual(main["badArgs"], ["rejected", "invalid args `event` for command `emit`"])
        self.assertIsNone(main["emitAnswer"])
        self.assertEqual(main["answers"], [["boolean", True], ["string", "1.1.1"], ["object", None]])
        self.assertIs(main["afterPushState"], True)

        self.assertEqual(main["received"], {
            "event": "e2e:ping",
            "payload": {"text": "羽澜 \u2028 </script> \"quoted\"", "n": 1, "list": [True, None]},
        })
        self.assertEqual(main["afterUnlisten"], 1)

        # The cross-origin frame has no bridge, cannot reach the top frame's, and a message it posts to
        # the handler itself is refused.
        frame = self.server.wait_report("frame", 30)
        self.assertEqual(frame["bridge"], "undefined")
        self.assertEqual(frame["parentBridge"], "blocked")
        if frame["handler"]:
            self.assertEqual(frame["forged"], "IPC message refused: it did not come from the window's own page")

        # The refused top-frame navigation left the page where it was.
        still = self.server.wait_report("still-here", 30)
        self.assertTrue(still["href"].startswith("http://localhost:5173/index.html?window=main"), still)
        self.assertNotIn("escaped", self.server.reports)

    def test_views_share_one_web_process_and_reload_when_it_ends(self):
        program = self.session.launch()
        self.server.wait_report("main", 90)
        # Every window of our own content is a related view of the first: one web process serves them all.
        processes = harness.wait_until(lambda: web_processes(program.pid), 30, "the web process")
        self.assertEqual(len(processes), 1, processes)
        pages = {label: f"/index.html?window={label}" for label in ("main", "settings", "users")}
        loads = {label: self.server.count("GET", path) for label, path in pages.items()}
        self.assertTrue(all(n >= 1 for n in loads.values()), loads)

        self.server.forget_report("main")
        os.kill(processes[0], signal.SIGKILL)

        # Each view loads its page again in a new web process, and the bridge works there.
        again = self.server.wait_report("main", 60)
        self.assertNotIn("error", again, json.dumps(again, ensure_ascii=False))
        self.assertEqual(again["unknown"], ["rejected", "command e2e_no_such_command not found"])
        for label, path in pages.items():
            harness.wait_until(lambda: self.server.count("GET", path) > loads[label], 30, f"{label} to load again")
        self.assertTrue(program.running())
        # (The reloaded views are no longer related: each gets a process of its own until the next start.)
        replacement = web_processes(program.pid)
        self.assertTrue(replacement, "no web process after the reload")
        self.assertNotIn(processes[0], replacement)


if __name__ == "__main__":
    unittest.main()
