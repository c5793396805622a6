"""The IPC bridge in the development build, driven by the test's own pages: the development build loads
its windows from http://localhost:5173/, which this test serves."""

import json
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
    const forged = JSON.stringify({
      token: '00000000000000000000000000000000',
      href: 'http://localhost:5173/index.html?window=main',
      cmd: 'plugin:event|emit',
      args: { event: 'e2e:forged', payload: 1 },
    });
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


class RoutingServer(harness.PageServer):
    """Serves the `main` page for ?window=main and a plain page for every other window."""

    def __init__(self):
        super().__init__(PORT, {
            "/frame.html": ("text/html; charset=utf-8", FRAME_PAGE),
            "/escaped.html": ("text/html; charset=utf-8", ESCAPED_PAGE),
            "/index.html": ("text/html; charset=utf-8", PLAIN_PAGE),
        })

    def _handler(self):
        base = super()._handler()

        class Handler(base):
            def do_GET(self):
                if self.path.split("?", 1)[0] == "/index.html" and "window=main" in self.path:
                    data = MAIN_PAGE.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                super().do_GET()

        return Handler


@harness.skip_unless("dev")
class DevIpcTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.server = RoutingServer()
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


if __name__ == "__main__":
    unittest.main()
