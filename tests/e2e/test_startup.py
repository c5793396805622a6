"""Start-up: in the release build the configured windows, the embedded front end on screen, and a second
launch that hands over to the running instance; in the development build the web engine's own files, which
the page's file access can neither read, write, copy, remove nor inspect, and a cookie jar of an earlier
layout that is taken over with its cookies."""

import json
import os
import shutil
import unittest

import harness

MAIN, SETTINGS, USERS = "羽澜 Quillmere", "设置", "用户管理"


@harness.skip_unless("release")
class StartupTest(harness.SessionTestCase):
    def test_windows_front_end_and_second_launch(self):
        first = self.session.launch()
        self.window(MAIN)
        # A window exists a moment before it is mapped: wait for `main` to show, then take all three.
        harness.wait_until(lambda: any(w.viewable for w in self.session.x.windows_named(MAIN)), 60,
                           "the main window to be shown")
        main = self.window(MAIN)
        settings = self.window(SETTINGS)
        users = self.window(USERS)

        # Only `main` is on screen; the other two exist, hidden, from the start.
        self.assertTrue(main.viewable, main)
        self.assertFalse(settings.viewable, settings)
        self.assertFalse(users.viewable, users)
        self.assertEqual((main.width, main.height), (1800, 950))
        self.assertEqual((settings.width, settings.height), (840, 700))
        self.assertEqual((users.width, users.height), (920, 660))
        x = self.session.x
        # (GTK hands a window's size hints to the window manager when it first shows it.)
        self.assertEqual(x.min_size(main.id), (760, 420))
        for window in (main, settings, users):
            self.assertFalse(x.decorated(window.id), window)

        # The embedded front end draws its page: wait until the window shows more than one colour.
        shot = harness.wait_until(lambda: self._drawn(main), 60, "the main window's page to be drawn")
        self.save(shot, "startup-main.png")

        # The front end's start-up ran through the IPC bridge and opened the database.
        config = self.session.path(".config", "com.quillmere.app")
        harness.wait_until(lambda: self._databases(config), 60, f"a quillmere.db below {config}")
        # No request was made, so the HTTP library is not loaded yet (it is loaded at the first request).
        with open(f"/proc/{first.pid}/maps", encoding="utf-8") as f:
            self.assertNotIn("libcurl", f.read())

        focus_before = self.session.x.focus()
        self.assertNotEqual(focus_before, main.id)

        second = self.session.launch(name="second")
        self.assertEqual(second.wait_exit(30), 0, second.stderr())
        self.assertTrue(first.running(), "the first instance ended on the second launch")

        # The running instance raised `main`: shown, and given the input focus.
        harness.wait_until(lambda: self.session.x.focus() == main.id, 30, "`main` to get the input focus")
        after = self.session.x.windows()
        self.assertTrue([w for w in after if w.id == main.id and w.viewable], after)
        # The second launch opened no window of its own.
        self.assertEqual(len([w for w in after if w.name == MAIN]), 1, after)
        self.assertFalse([w for w in after if w.name in (SETTINGS, USERS) and w.viewable], after)

    @staticmethod
    def _databases(top):
        return [os.path.join(d, f) for d, _, files in os.walk(top) for f in files if f == "quillmere.db"]

    def _drawn(self, window):
        image = self.session.x.capture(window)
        return None if image.looks_blank() else image


# The deny list of the page's file access: the web engine's own data in the local data directory.
DENIED = ("CacheStorage/**", "cookies", "hsts-storage.sqlite", "serviceworkers/**", "WebKitCache/**",
          "databases/**", "localstorage/**", "mediakeys/**", "storage/**")
SQLITE_SIDE_FILES = ("-journal", "-wal", "-shm")
# What the program itself keeps in its local data and cache directories.
APP_OWNED = ("logs", "hotpatch", "e2e")  # (test mode keeps its patch directory in "e2e")

# The `main` window's page: reports the cookies it finds, stores a cookie, local storage and an IndexedDB
# record, then tries every file of the engine that the test hands it through the file facility.
ENGINE_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head><body>
<script>
(async () => {
  const q = window.__QUILLMERE__;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  await report('before', { cookie: document.cookie });
  document.cookie = 'e2e_login=kept-across-the-upgrade; max-age=86400; path=/';
  localStorage.setItem('e2e-key', 'v'.repeat(4096));
  await new Promise((resolve) => {
    const open = indexedDB.open('e2e', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('s');
    open.onerror = resolve;
    open.onsuccess = () => {
      const tx = open.result.transaction('s', 'readwrite');
      tx.objectStore('s').put('value', 'key');
      tx.oncomplete = resolve;
      tx.onerror = resolve;
    };
  });
  await report('stored', { cookie: document.cookie, local: (localStorage.getItem('e2e-key') || '').length });

  let job;
  for (;;) {
    const r = await fetch('/files.json');
    if (r.ok) { job = await r.json(); break; }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const attempt = async (cmd, args) => {
    try { await q.invoke(cmd, args); return 'allowed'; } catch (e) { return String(e); }
  };
  const own = await attempt('plugin:fs|write_text_file', { path: job.own, data: 'own' });
  const files = {};
  for (const f of job.files) {
    files[f] = {
      read: await attempt('plugin:fs|read_file', { path: f }),
      write: await attempt('plugin:fs|write_text_file', { path: f, data: 'x' }),
      copyOut: await attempt('plugin:fs|copy_file', { fromPath: f, toPath: job.own + '.copy' }),
      copyIn: await attempt('plugin:fs|copy_file', { fromPath: job.own, toPath: f }),
      remove: await attempt('plugin:fs|remove', { path: f }),
      stat: await attempt('plugin:fs|stat', { path: f }),
    };
  }
  const dirs = {};
  for (const d of job.dirs) dirs[d] = await attempt('plugin:fs|read_dir', { path: d });
  await report('probes', { own, files, dirs });
})();
</script>
</body></html>
"""


def denied(relative):
    """Whether a path relative to the local data directory falls under the deny list."""
    parts = relative.split("/")
    for pattern in DENIED:
        if pattern.endswith("/**"):
            if parts[0] == pattern[:-3]:
                return True
        elif relative == pattern or any(relative == pattern + side for side in SQLITE_SIDE_FILES):
            return True
    return False


@harness.skip_unless("dev")
class EngineDataTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.job = None
        self.server = harness.PageServer(5173, {"/index.html": ("text/html; charset=utf-8", "<!doctype html>e2e")},
                                         self._route)
        self.addCleanup(self.server.close)
        self.data = self.session.path(".local", "share", "com.quillmere.app")
        self.cache = self.session.path(".cache", "com.quillmere.app")

    def _route(self, path):
        if path.split("?", 1)[0] == "/index.html" and "window=main" in path:
            return "text/html; charset=utf-8", ENGINE_PAGE
        if path == "/files.json" and self.job is not None:
            return "application/json", json.dumps(self.job)
        return None

    def _engine_files(self):
        """Every file below the local data and cache directories that the program does not own itself."""
        found = []
        for top in (self.data, self.cache):
            for d, dirs, files in os.walk(top):
                rel_dir = os.path.relpath(d, top)
                if rel_dir.split(os.sep)[0] in APP_OWNED:
                    continue
                for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
                    found.append(os.path.join(d, name))
        return sorted(found)

    def test_the_engines_files_are_out_of_the_pages_reach_and_the_old_jar_and_caches_are_taken_over(self):
        program = self.session.launch()
        self.assertEqual(self.server.wait_report("before", 90), {"cookie": ""})
        stored = self.server.wait_report("stored", 60)
        self.assertEqual(stored["local"], 4096, stored)
        self.assertIn("e2e_login=kept-across-the-upgrade", stored["cookie"])

        # The engine writes the jar at once and the stores within moments.
        jar = os.path.join(self.data, "cookies")
        harness.wait_until(lambda: os.path.isfile(jar) and os.path.getsize(jar) > 0, 30, "the cookie jar")
        harness.wait_until(lambda: any("/storage/" in f for f in self._engine_files()), 30, "the engine's storage")
        files = self._engine_files()
        print("the engine's files:", *files, sep="\n  ")
        self.assertIn(jar, files)
        for f in files:
            self.assertTrue(f.startswith(self.data + os.sep), f"an engine file outside the local data directory: {f}")
            self.assertTrue(denied(os.path.relpath(f, self.data)), f"an engine file the deny list misses: {f}")

        folders = sorted({os.path.join(self.data, os.path.relpath(f, self.data).split(os.sep)[0])
                          for f in files if os.sep in os.path.relpath(f, self.data)})
        own = os.path.join(self.data, "e2e-own.txt")
        self.job = {"files": files, "dirs": folders, "own": own}
        probes = self.server.wait_report("probes", 60)
        self.assertEqual(probes["own"], "allowed", "the page's own file in the same directory")
        for f in files:
            refused = f"forbidden path: {f}"
            self.assertEqual(probes["files"][f], {"read": refused, "write": refused, "copyOut": refused,
                                                  "copyIn": refused, "remove": refused, "stat": refused}, f)
        for d in folders:
            self.assertEqual(probes["dirs"][d], f"forbidden path: {d}", d)
        self.assertFalse(os.path.exists(own + ".copy"))
        self.assertTrue(os.path.getsize(jar) > 0)
        self.assertTrue(program.running())

        # An earlier layout kept the jar as cookies.sqlite and the engine's caches in the cache directory: the
        # jar is taken over with its cookies, and the old caches go.
        program.stop()
        for side in ("",) + SQLITE_SIDE_FILES:
            if os.path.exists(jar + side):
                os.rename(jar + side, os.path.join(self.data, "cookies.sqlite" + side))
        os.makedirs(os.path.join(self.cache, "WebKitCache"), exist_ok=True)
        with open(os.path.join(self.cache, "hsts-storage.sqlite"), "w") as f:
            f.write("old")
        self.server.forget_report("before")
        upgraded = self.session.launch(name="upgraded")
        before = self.server.wait_report("before", 90)
        self.assertIn("e2e_login=kept-across-the-upgrade", before["cookie"])
        self.assertTrue(os.path.isfile(jar))
        self.assertFalse(os.path.exists(os.path.join(self.data, "cookies.sqlite")))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "WebKitCache")))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "hsts-storage.sqlite")))

        # An old cache that is a link to a folder of the user's goes as a link: the folder and its files stay.
        upgraded.stop()
        user = self.session.path("user-files")
        os.makedirs(os.path.join(user, "CacheStorage"), exist_ok=True)
        for name in ("kept.txt", os.path.join("CacheStorage", "kept.txt")):
            with open(os.path.join(user, name), "w") as f:
                f.write("the user's")
        os.symlink(user, os.path.join(self.cache, "WebKitCache"))
        os.symlink(os.path.join(user, "CacheStorage"), os.path.join(self.cache, "CacheStorage"))
        self.server.forget_report("before")
        self.session.launch(name="linked-cache")
        self.server.wait_report("before", 90)
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "WebKitCache")))
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "CacheStorage")))
        for name in ("kept.txt", os.path.join("CacheStorage", "kept.txt")):
            self.assertTrue(os.path.isfile(os.path.join(user, name)), name)


if __name__ == "__main__":
    unittest.main()
