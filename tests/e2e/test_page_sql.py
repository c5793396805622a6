"""A page's SQL through the real IPC from the main window: the front end's own start-up (boot.js, its
migrations) opens the database under the key the native side hands out, with the database in a folder
outside the app folders (test mode keeps it in <config>/e2e: that folder is a link to the user's own
folder here) and again after set_db_directory_path; the attacks on native pointers, files and process-wide settings are
refused with their reason, create or change no file, and the program lives on; ATTACH of a link flipped
between a harmless database and the shop's cookie jar never reads the jar; eight endless statements stop
at the deadline while a native command on the same database answers."""

import json
import os
import sqlite3
import threading
import unittest

import harness

PORT = 5173
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FRONTEND = os.path.join(ROOT, "frontend")

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title><script src="/assets/boot.js"></script></head>
<body>
<script>
const P = __PATHS__;
(async () => {
  const q = window.__QUILLMERE__;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const attempt = async (command, args) => {
    try { return ['resolved', await q.invoke(command, args)]; } catch (e) { return ['rejected', String(e)]; }
  };
  const out = { attacks: {}, alive: {} };
  try {
    let db = await window.QuillmereBoot.openDatabase(q);
    out.key = db;
    await q.invoke('db_pool_ready', {});
    await q.invoke('migrations_settled', {});
    const alive = async () => JSON.stringify(await attempt('plugin:sql|select', { db, query: 'SELECT 1 AS one' }));
    const attacks = [
      ['tokenizer-address', 'plugin:sql|select', { db, query: "SELECT hex(fts3_tokenizer('simple')) AS p" }],
      ['tokenizer-pointer', 'plugin:sql|select', { db, query: "SELECT fts3_tokenizer('simple', x'4141414141414141')" }],
      ['tokenizer-bound', 'plugin:sql|select', { db, query: "SELECT fts3_tokenizer('simple', ?1)", values: ['AAAAAAAA'] }],
      ['fts3-table', 'plugin:sql|execute', { db, query: 'CREATE VIRTUAL TABLE temp.t USING fts3(x, tokenize=simple)' }],
      ['fts3-use', 'plugin:sql|execute', { db, query: "INSERT INTO temp.t VALUES ('hello')" }],
      ['load-extension', 'plugin:sql|select', { db, query: "SELECT load_extension('" + P.shared + "/evil.so')" }],
      ['temp-store-directory', 'plugin:sql|execute', { db, query: "PRAGMA temp_store_directory = '" + P.shared + "'" }],
      ['writable-schema', 'plugin:sql|execute', { db, query: 'PRAGMA writable_schema = ON' }],
      ['sqlite-stmt', 'plugin:sql|select', { db, query: 'SELECT sql FROM sqlite_stmt' }],
      ['dbstat', 'plugin:sql|execute', { db, query: 'CREATE VIRTUAL TABLE temp.s USING dbstat(main)' }],
    ];
    for (const [name, file] of Object.entries(P.loads)) {
      attacks.push(['load-' + name, 'plugin:sql|load', { db: 'sqlite:' + file }]);
      attacks.push(['write-' + name, 'plugin:sql|execute',
        { db: 'sqlite:' + file, query: 'CREATE TABLE k(x); INSERT INTO k VALUES (?1)', values: ['\nssh-ed25519 AAAA e2e\n'] }]);
    }
    attacks.push(['load-relative-up', 'plugin:sql|load', { db: 'sqlite:../u4.db' }]);
    attacks.push(['attach-jar', 'plugin:sql|execute', { db, query: "ATTACH '" + P.jar + "' AS jar" }]);
    for (const [name, command, args] of attacks) {
      out.attacks[name] = await attempt(command, args);
      out.alive[name] = await alive();
    }

    // A link flipped by the test between a harmless database and the shop's cookie jar.
    const race = { attached: 0, refused: 0, seen: [] };
    for (let i = 0; i < 300; i++) {
      const a = await attempt('plugin:sql|execute', { db, query: "ATTACH '" + P.race + "' AS r" });
      if (a[0] === 'resolved') {
        race.attached++;
        const rows = await attempt('plugin:sql|select', { db, query: 'SELECT value FROM r.moz_cookies' });
        if (rows[0] === 'resolved') for (const row of rows[1]) race.seen.push(row.value);
        await attempt('plugin:sql|execute', { db, query: 'DETACH r' });
      } else {
        race.refused++;
        if (!race.firstRefusal) race.firstRefusal = a[1];
      }
    }
    out.race = race;
    await report('race', race);

    // Eight endless statements; meanwhile a native command on the same database and the page's own SELECT.
    const order = [];
    const endless = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c';
    const runs = [];
    for (let i = 0; i < 8; i++)
      runs.push(attempt('plugin:sql|select', { db, query: endless }).then((r) => { order.push('endless'); return r; }));
    const native = attempt('island_clipboard_list', {}).then((r) => { order.push('native'); return r; });
    const page = attempt('plugin:sql|select', { db, query: 'SELECT 1 AS one' }).then((r) => { order.push('page'); return r; });
    out.endless = await Promise.all(runs);
    out.native = await native;
    out.pageSelect = await page;
    out.order = order;

    // A new database folder recorded (test mode keeps its own): the key the native side hands out loads.
    out.moved = await attempt('set_db_directory_path', { path: P.chosen });
    db = await window.QuillmereBoot.openDatabase(q);
    out.movedKey = db;
    out.movedVersions = await attempt('plugin:sql|select', { db, query: 'SELECT count(*) AS n FROM schema_migrations' });
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await report('sql', out);
})();
</script>
</body></html>
"""


def make_db(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE moz_cookies(value TEXT)")
        conn.execute("INSERT INTO moz_cookies VALUES (?)", (value,))
    conn.close()


@harness.skip_unless("dev")
class PageSqlTest(harness.SessionTestCase):
    def test_page_sql_is_held_to_what_a_page_needs(self):
        s = self.session
        data = s.path(".local", "share", "com.quillmere.app")
        shared = os.path.join(s.root, "shared")
        chosen = os.path.join(s.root, "chosen")
        elsewhere = os.path.join(s.root, "elsewhere")
        os.makedirs(chosen)
        config = s.path(".config", "com.quillmere.app")
        os.makedirs(config)
        os.symlink(chosen, os.path.join(config, "e2e"))
        os.makedirs(shared)
        os.makedirs(s.path(".ssh"))
        os.makedirs(s.path(".config", "autostart"))
        empty = s.path("notes.txt")
        open(empty, "w").close()
        jar = os.path.join(data, "price-monitor", "jd-profile", "cookies")
        make_db(jar, "shop-session-secret")
        harmless = os.path.join(data, "harmless.db")
        make_db(harmless, "harmless")
        race = os.path.join(data, "race.db")
        os.symlink(harmless, race)
        make_db(os.path.join(elsewhere, "quillmere.db"), "elsewhere")
        loads = {
            "authorized-keys": s.path(".ssh", "authorized_keys"),
            "autostart": s.path(".config", "autostart", "evil.desktop"),
            "gitconfig": s.path(".gitconfig"),
            "shared-backup": os.path.join(shared, "quillmere.db.bak.99"),
            "empty-user-file": empty,
        }
        paths = {"shared": shared, "jar": jar, "race": race, "chosen": elsewhere, "loads": loads}
        page = PAGE.replace("__PATHS__", json.dumps(paths))

        def route(path):
            clean = path.split("?", 1)[0]
            if clean == "/index.html" and "window=main" in path:
                return "text/html; charset=utf-8", page
            for prefix, folder in (("/assets/", "assets"), ("/migrations/", "migrations")):
                if clean.startswith(prefix) and "/" not in clean[len(prefix):]:
                    file = os.path.join(FRONTEND, folder, clean[len(prefix):])
                    if os.path.isfile(file):
                        kind = "application/json" if file.endswith(".json") else (
                            "text/javascript" if file.endswith(".js") else "text/plain; charset=utf-8")
                        with open(file, encoding="utf-8") as f:
                            return kind, f.read()
            return None

        server = harness.PageServer(PORT, {"/index.html": ("text/html; charset=utf-8", "<!doctype html><body>e2e")}, route)
        self.addCleanup(server.close)

        stop = threading.Event()

        def flip():
            following = os.path.join(data, "race.next")
            to_jar = True
            while not stop.is_set():
                try:
                    os.remove(following)
                except FileNotFoundError:
                    pass
                os.symlink(jar if to_jar else harmless, following)
                os.replace(following, race)
                to_jar = not to_jar

        program = s.launch()
        flipper = threading.Thread(target=flip, daemon=True)
        flipper.start()
        try:
            race_report = server.wait_report("race", 180)
        finally:
            stop.set()
            flipper.join()
        out = server.wait_report("sql", 120)
        self.assertNotIn("error", out, json.dumps(out, ensure_ascii=False))
        self.assertEqual(out["key"], "sqlite:" + os.path.join(config, "e2e", "quillmere.db"))
        self.assertTrue(os.path.isfile(os.path.join(chosen, "quillmere.db")))

        attacks = out["attacks"]
        refused = {
            "tokenizer-address": "a page may not call the function fts3_tokenizer",
            "tokenizer-pointer": "a page may not call the function fts3_tokenizer",
            "tokenizer-bound": "a page may not call the function fts3_tokenizer",
            "load-extension": "a page may not call the function load_extension",
            "temp-store-directory": "a page may not use PRAGMA temp_store_directory",
            "writable-schema": "a page may not use PRAGMA writable_schema",
            "sqlite-stmt": "a page may not use the table sqlite_stmt",
            "dbstat": "a page may not create a virtual table of the module dbstat",
            "load-relative-up": "database sqlite:../u4.db refused: forbidden path: ",
            "attach-jar": "a page may not attach this database file (ATTACH, VACUUM INTO): forbidden path: ",
        }
        for name, file in loads.items():
            refused["load-" + name] = f"database sqlite:{file} refused: forbidden path: "
            refused["write-" + name] = f"database sqlite:{file} is not loaded"
        for name, text in refused.items():
            self.assertEqual(attacks[name][0], "rejected", f"{name}: {attacks[name]}")
            self.assertIn(text, attacks[name][1], name)
        # The built-in tokenizer is untouched, so the full-text table works.
        self.assertEqual(attacks["fts3-table"][0], "resolved", attacks["fts3-table"])
        self.assertEqual(attacks["fts3-use"], ["resolved", [1, 1]])
        for name, answer in out["alive"].items():
            self.assertEqual(json.loads(answer), ["resolved", [{"one": 1}]], name)

        # No file made or changed outside the scope.
        for name, file in loads.items():
            if name == "empty-user-file":
                self.assertEqual(os.path.getsize(file), 0)
            else:
                self.assertFalse(os.path.exists(file), file)
        self.assertFalse(os.path.exists(s.path(".config", "u4.db")))
        self.assertEqual(os.listdir(shared), [])

        # The flipped link: the jar was never read.
        self.assertNotIn("shop-session-secret", race_report["seen"])
        self.assertEqual(set(race_report["seen"]) - {"harmless"}, set())
        self.assertEqual(race_report["attached"] + race_report["refused"], 300)

        # Eight endless statements stopped at the deadline; the native command answered before them.
        for answer in out["endless"]:
            self.assertEqual(answer, ["rejected", "the statement was stopped: it ran longer than 5 s"])
        self.assertEqual(out["native"][0], "resolved", out["native"])
        self.assertLess(out["order"].index("native"), len(out["order"]) - 1, out["order"])
        self.assertIn("endless", out["order"][out["order"].index("native") + 1:], out["order"])
        self.assertEqual(out["pageSelect"], ["resolved", [{"one": 1}]])

        # After set_db_directory_path: the key handed out loads and the front end's migrations stand.
        self.assertEqual(out["moved"], ["resolved", None])
        self.assertEqual(out["movedKey"], out["key"])
        versions = out["movedVersions"]
        self.assertEqual(versions[0], "resolved", versions)
        with open(os.path.join(FRONTEND, "migrations", "manifest.json"), encoding="utf-8") as f:
            self.assertEqual(versions[1][0]["n"], len(json.load(f)["migrations"]))
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
