"""The island's clipboard history against the real program: entries written into the database as the
capturing side would write them are listed by the island window's page through the real bridge, pinned
first and then newest first; at start the clipboard's clean-up has already deleted the expired one-time
code and the picture file that no entry owns, and left the owned one and a link alone."""

import json
import os
import shutil
import sqlite3
import subprocess
import unittest

import harness

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOT_LINE = "[boot] 迁移收尾信号已置位"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def make_database(path):
    """The schema from the front end's migrations and the fixture rows."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    migrations = os.path.join(SOURCE, "frontend", "migrations")
    with open(os.path.join(migrations, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    conn = sqlite3.connect(path)
    try:
        for m in manifest["migrations"]:
            conn.executescript(read(os.path.join(migrations, m["file"])))
        otp = '{"v":1,"subtype":"otp","dedupe_key":"k","expires_at":1000}'
        conn.executemany(
            "INSERT INTO island_clipboard (id, kind, content_text, file_path, meta_json, pinned, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            [
                ("old-pinned", "text", "置顶的旧条目", None, None, 1, 100),
                ("newest", "text", "最新的一条", None, None, 0, 300),
                ("middle", "file", None, "/home/u/报告.pdf", None, 0, 200),
                ("picture", "image", None, "/stored", None, 0, 150),
                ("expired-code", "text", "验证码 123456", None, otp, 0, 400),
            ])
        conn.commit()
    finally:
        conn.close()


@harness.skip_unless("release")
class IslandClipboardTest(harness.SessionTestCase):
    def test_the_island_lists_the_history_after_the_start_up_clean_up(self):
        if shutil.which("xdotool") is None:
            self.skipTest("xdotool is not installed")
        make_database(self.session.path(".config", "com.quillmere.app", "e2e", "quillmere.db"))
        store = self.session.path(".local", "share", "com.quillmere.app", "island-clipboard")
        os.makedirs(os.path.join(store, "images"))
        os.makedirs(os.path.join(store, "thumbs"))
        for name, body in (("images/picture.bmp", "owned"), ("thumbs/orphan.webp", "orphan!")):
            with open(os.path.join(store, name), "w") as f:
                f.write(body)
        outside = os.path.join(self.session.root, "outside.bmp")
        with open(outside, "w") as f:
            f.write("not ours")
        os.symlink(outside, os.path.join(store, "images", "linked.bmp"))

        program = self.session.launch()
        main = self.window("羽澜 Quillmere", 90)
        harness.wait_until(lambda: "[island_clipboard] 启动孤儿清理 n=1 freed=7B" in program.stderr(), 90,
                           "the clipboard's start-up clean-up")
        err = program.stderr()
        self.assertIn(BOOT_LINE, err)
        self.assertIn("[island_clipboard] db ready signal received after ", err)
        self.assertIn("[island_clipboard] 启动 OTP 过期清理 n=1", err)
        self.assertFalse(os.path.exists(os.path.join(store, "thumbs", "orphan.webp")))
        self.assertTrue(os.path.exists(os.path.join(store, "images", "picture.bmp")))
        self.assertTrue(os.path.islink(os.path.join(store, "images", "linked.bmp")))
        self.assertEqual(read(outside), "not ours")

        # The island button is the main page's first control.
        log = self.session.path(".local", "share", "com.quillmere.app", "logs", "quillmere.log")
        harness.wait_until(lambda: os.path.exists(log) and "启动完成" in read(log), 90, "the front end's start")
        args = ["xdotool", "windowfocus", "--sync", str(main.id), "key", "Tab", "key", "Return"]
        subprocess.run(args, env=self.session.env, check=True, capture_output=True, timeout=30)
        island = harness.wait_until(
            lambda: [w for w in self.session.x.windows_named("灵动岛") if w.viewable], 30, "the island window")[0]
        line = "[INFO] [island] 剪贴板历史 4 条: old-pinned, newest, middle, picture"
        harness.wait_until(lambda: line in read(log), 30, "the island's list of the history")
        self.assertNotIn("剪贴板历史读取失败", read(log))
        image = harness.wait_until(lambda: (lambda i: None if i.looks_blank() else i)(self.session.x.capture(island)),
                                   30, "the island drawn")
        self.save(image, "island-clipboard")
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
