"""The stash menu on a real X server: the island's page asks for it at a point, and a borderless window of
the file or folder size appears there (physical pixels), its page told the entry by its URL; opening
again replaces it, and after a close it is gone and no longer reported open. The development build's
pages are this test's own; `main` plays the island and waits for the test's go-ahead between steps."""

import json
import unittest

import harness

PORT = 5173
MENU = "羽澜暂存菜单"

MAIN_PAGE = r"""<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const q = window.__QUILLMERE__;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const attempt = async (cmd, args) => {
    try { return ['resolved', await q.invoke(cmd, args || {})]; } catch (e) { return ['rejected', String(e)]; }
  };
  const go = async (name) => {
    while (!(await fetch('/go/' + name, { cache: 'no-store' })).ok) await new Promise((r) => setTimeout(r, 100));
  };
  await report('file', {
    open: await attempt('stash_menu_open', { kind: 'file', entryId: ' 1714528800123-000001 ', x: 300.4, y: 200.5 }),
    isOpen: await attempt('stash_menu_is_open'),
  });
  await go('folder');
  await report('folder', {
    refused: await attempt('stash_menu_open', { kind: 'file', entryId: '1&kind=folder', x: 1, y: 1 }),
    open: await attempt('stash_menu_open', { kind: 'folder', entryId: '2', x: 40, y: 60 }),
    isOpen: await attempt('stash_menu_is_open'),
  });
  await go('close');
  await report('close', {
    close: await attempt('stash_menu_close'),
    isOpen: await attempt('stash_menu_is_open'),
    again: await attempt('stash_menu_close'),
  });
})();
</script></body></html>"""

# The menu's page tells what its URL said.
MENU_PAGE = r"""<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const params = new URLSearchParams(location.search);
fetch('/report/menu:' + params.get('kind') + ':' + params.get('entryId'),
      { method: 'POST', body: JSON.stringify(location.search) });
</script></body></html>"""

PLAIN_PAGE = "<!doctype html><html><body>e2e</body></html>"


def route(path):
    if path.split("?", 1)[0] != "/index.html":
        return None
    if "window=main" in path:
        return "text/html; charset=utf-8", MAIN_PAGE
    if "window=stash-menu" in path:
        return "text/html; charset=utf-8", MENU_PAGE
    return "text/html; charset=utf-8", PLAIN_PAGE


@harness.skip_unless("dev")
class StashMenuTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.server = harness.PageServer(PORT, {}, route)
        self.addCleanup(self.server.close)

    def menus(self):
        return [w for w in self.session.x.windows_named(MENU) if w.viewable]

    def menu_at(self, x, y):
        def placed():
            found = self.menus()
            return found[0] if len(found) == 1 and (found[0].x, found[0].y) == (x, y) else None
        return harness.wait_until(placed, 30, f"one stash menu shown at ({x}, {y}): {self.menus()}")

    def test_the_menu_opens_at_the_point_is_replaced_and_closes(self):
        program = self.session.launch()
        shown = self.server.wait_report("file", 90)
        self.assertEqual(shown, {"open": ["resolved", None], "isOpen": ["resolved", True]},
                         json.dumps(shown, ensure_ascii=False))
        menu = self.menu_at(300, 201)
        self.assertEqual((menu.width, menu.height), (160, 124))
        self.assertEqual(self.server.wait_report("menu:file:1714528800123-000001", 60),
                         "?window=stash-menu&kind=file&entryId=1714528800123-000001")
        harness.wait_until(lambda: self.session.x.focus() == menu.id, 30, "the stash menu to get the input focus")

        self.server.pages["/go/folder"] = ("text/plain", "go")
        replaced = self.server.wait_report("folder", 60)
        self.assertEqual(replaced["refused"], ["rejected", "stash:menu:entryId 非法"])
        self.assertEqual(replaced["open"], ["resolved", None])
        self.assertEqual(replaced["isOpen"], ["resolved", True])
        menu = self.menu_at(40, 60)
        self.assertEqual((menu.width, menu.height), (160, 96))
        self.assertEqual(len(self.session.x.windows_named(MENU)), 1, "the old menu is destroyed")
        self.server.wait_report("menu:folder:2", 60)

        self.server.pages["/go/close"] = ("text/plain", "go")
        closed = self.server.wait_report("close", 60)
        self.assertEqual(closed, {"close": ["resolved", None], "isOpen": ["resolved", False],
                                  "again": ["resolved", None]})
        harness.wait_until(lambda: not self.session.x.windows_named(MENU), 30, "the stash menu to be destroyed")
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
