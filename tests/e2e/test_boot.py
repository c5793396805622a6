"""The front end's boot sequence against the real program: the database is created with every table of the
migrations, and the boot task starts only after the migrations are settled."""

import glob
import os
import re
import sqlite3
import unittest

import harness

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOT_LINE = "[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）"


def migration_tables():
    tables = set()
    for path in glob.glob(os.path.join(SOURCE, "frontend", "migrations", "*.sql")):
        with open(path, encoding="utf-8") as f:
            tables.update(re.findall(r"CREATE TABLE IF NOT EXISTS\s+([A-Za-z_][A-Za-z0-9_]*)", f.read()))
    return tables


@harness.skip_unless("release")
class BootTest(harness.SessionTestCase):
    def test_database_created_and_boot_task_started_once(self):
        program = self.session.launch()
        db = self.session.path(".config", "com.quillmere.app", "e2e", "quillmere.db")  # the harness runs in test mode
        harness.wait_until(lambda: BOOT_LINE in program.stderr(), 90, "the boot task's line")

        expected = migration_tables()
        self.assertGreater(len(expected), 10)
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            present = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            applied = [row[0] for row in conn.execute("SELECT version FROM schema_migrations ORDER BY version")]
        finally:
            conn.close()
        self.assertEqual(expected - present, set())
        self.assertEqual(applied, list(range(1, len(applied) + 1)))

        # The front end may reload; the boot task still starts the services once.
        self.assertEqual(program.stderr().count(BOOT_LINE), 1, program.stderr())
        self.assertTrue(program.running())

    def test_second_start_keeps_the_database_and_runs_no_migration_twice(self):
        db = self.session.path(".config", "com.quillmere.app", "e2e", "quillmere.db")  # the harness runs in test mode
        first = self.session.launch(name="first")
        harness.wait_until(lambda: BOOT_LINE in first.stderr(), 90, "the first run's boot line")
        first.stop()
        conn = sqlite3.connect(db)
        conn.execute("INSERT INTO app_state (key, value, updated_at) VALUES ('e2e_marker', 'kept', 1)")
        conn.commit()
        stamps = conn.execute("SELECT version, applied_at FROM schema_migrations ORDER BY version").fetchall()
        conn.close()

        second = self.session.launch(name="second")
        harness.wait_until(lambda: BOOT_LINE in second.stderr(), 90, "the second run's boot line")
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            self.assertEqual(conn.execute("SELECT value FROM app_state WHERE key = 'e2e_marker'").fetchone(), ("kept",))
            self.assertEqual(conn.execute("SELECT version, applied_at FROM schema_migrations ORDER BY version").fetchall(),
                             stamps)
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
