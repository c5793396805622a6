"""Start-up of the release build: the configured windows, the embedded front end on screen, and a second
launch that hands over to the running instance."""

import os
import unittest

import harness

MAIN, SETTINGS, USERS = "羽澜 Quillmere", "设置", "用户管理"


@harness.skip_unless("release")
class StartupTest(harness.SessionTestCase):
    def test_windows_front_end_and_second_launch(self):
        first = self.session.launch()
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


if __name__ == "__main__":
    unittest.main()
