"""The auto-type hot-key pressed under X: each press runs one auto-type attempt and writes its outcome to
standard error — the vault's locked text while it is locked, the unsupported-platform text once it is
unlocked. The development build's `main` page (served by the test) claims the key, opens the database
with the front end's own boot script and migrations, and sets up the vault when the test says so."""

import json
import os
import shutil
import subprocess
import unittest

import harness

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FRONTEND = os.path.join(SOURCE, "frontend")
PORT = 5173
LOCKED_LINE = "[autotype] 热键触发失败: vault:locked"
UNSUPPORTED_LINE = "[autotype] 热键触发失败: autotype:unsupported_platform"

MAIN_PAGE = r"""<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/assets/boot.js"></script>
<script type="module">
const { openDatabase } = window.QuillmereBoot;
const q = window.__QUILLMERE__;
const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
const attempt = async (call) => { try { return ['resolved', await call()]; } catch (e) { return ['rejected', String(e)]; } };
const out = {};
out.db = await attempt(() => openDatabase(q));
out.register = await attempt(() => q.invoke('autotype_register_shortcut', { shortcut: ' Ctrl+Shift+F9 ' }));
await report('ready', out);

// The test serves /go once it has seen the locked line.
while (!(await fetch('/go', { cache: 'no-store' })).ok) await new Promise((r) => setTimeout(r, 100));
const vault = {};
vault.init = await attempt(() => q.invoke('vault_init', { masterPassword: 'e2e master' }));
vault.unlock = await attempt(() => q.invoke('vault_unlock', { masterPassword: 'e2e master' }));
vault.status = await attempt(() => q.invoke('vault_status', {}));
await report('unlocked', vault);
</script></body></html>"""

PLAIN_PAGE = "<!doctype html><html><body>e2e</body></html>"


def frontend_files():
    """boot.js and the migrations, at the paths the boot module fetches them from."""
    with open(os.path.join(FRONTEND, "assets", "boot.js"), encoding="utf-8") as f:
        pages = {"/assets/boot.js": ("text/javascript; charset=utf-8", f.read())}
    folder = os.path.join(FRONTEND, "migrations")
    for name in os.listdir(folder):
        kind = "application/json" if name.endswith(".json") else "text/plain; charset=utf-8"
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            pages[f"/migrations/{name}"] = (kind, f.read())
    return pages


def route(path):
    if path.split("?", 1)[0] == "/index.html":
        return "text/html; charset=utf-8", MAIN_PAGE if "window=main" in path else PLAIN_PAGE
    return None


@harness.skip_unless("dev")
class AutotypeHotkeyTest(harness.SessionTestCase):
    def setUp(self):
        if shutil.which("xdotool") is None:
            raise unittest.SkipTest("xdotool is not installed")
        super().setUp()
        self.server = harness.PageServer(PORT, frontend_files(), route)
        self.addCleanup(self.server.close)

    def press(self):
        subprocess.run(["xdotool", "key", "ctrl+shift+F9"], env=self.session.env, check=True, timeout=30)

    def test_a_press_logs_locked_then_unsupported_once_unlocked(self):
        program = self.session.launch()
        ready = self.server.wait_report("ready", 90)
        self.assertEqual(ready["db"][0], "resolved", json.dumps(ready, ensure_ascii=False))
        self.assertEqual(ready["register"], ["resolved", None])

        self.press()
        harness.wait_until(lambda: LOCKED_LINE in program.stderr(), 30, "the locked line")
        self.assertNotIn(UNSUPPORTED_LINE, program.stderr())

        self.server.pages["/go"] = ("text/plain", "go")
        vault = self.server.wait_report("unlocked", 90)
        self.assertEqual(vault["init"], ["resolved", None], vault)
        self.assertEqual(vault["unlock"], ["resolved", None], vault)
        self.assertEqual(vault["status"][1]["unlocked"], True, vault)

        self.press()
        harness.wait_until(lambda: UNSUPPORTED_LINE in program.stderr(), 30, "the unsupported-platform line")
        # One line per press: the first press was not run again.
        lines = [l for l in program.stderr().splitlines() if l.startswith("[autotype] 热键触发失败: ")]
        self.assertEqual(len(lines), 2, program.stderr())
        self.assertEqual(lines[0], LOCKED_LINE)
        self.assertEqual(lines[1], UNSUPPORTED_LINE)
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
