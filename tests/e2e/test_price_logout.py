"""Logging out of a shop against the real development build: the `main` window's page (served by this test
on the development URL) opens JD's session window as the front end would, the shop's login page on the
test origin (127.0.0.1) sets a cookie, and a logout closes the window and deletes the platform's profile
directory with its cookie jar. A platform that never had a profile logs out all the same."""

import json
import os
import unittest

import harness

PORT = 5173
SESSION_TITLE = "羽澜 · 购物平台会话（价格监控）"
SESSION_CHANGED = "price-monitor://session-changed"

# The `main` window's page. It listens for session changes, opens JD's session window, waits for the
# test's go-ahead, then logs out of JD, of Taobao (which never had a profile) and of an unknown platform,
# and at the test's word opens JD's window again.
MAIN_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head>
<body>
<script>
(async () => {
  const q = window.__QUILLMERE__;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const call = async (command, args) => {
    try { return ['resolved', await q.invoke(command, args)]; } catch (e) { return ['rejected', e]; }
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const events = [];
  try {
    await q.listen('@EVENT@', (e) => events.push(e.payload));
    await report('opened', { answer: await call('price_open_session', { platform: 'jd' }) });
    while ((await (await fetch('/go', { cache: 'no-store' })).text()) !== 'go') await sleep(200);

    const out = {};
    // Each logout's own events: those that arrive while it runs and up to two seconds after its answer.
    const logout = async (platform) => {
      const before = events.length;
      const answer = await call('price_logout', { platform });
      const until = Date.now() + 2000;
      while (Date.now() < until) await sleep(50);
      return { answer, events: events.slice(before) };
    };
    out.jd = await logout('jd');
    out.tb = await logout('tb');
    out.unknown = await logout('pdd');
    await report('done', out);

    // After the logout the next window of the platform starts from an empty profile.
    while ((await (await fetch('/go', { cache: 'no-store' })).text()) !== 'again') await sleep(200);
    await report('reopened', { answer: await call('price_open_session', { platform: 'jd' }) });
  } catch (e) {
    await report('done', { error: String(e && e.stack || e) });
  }
})();
</script>
</body></html>
""".replace("@EVENT@", SESSION_CHANGED)

# The shop's login page: it sets a long-lived cookie, then asks its own origin for a page that shows
# the test the cookie came back.
LOGIN_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>login</title></head><body>login
<script>
document.cookie = 'qm_session=kept; max-age=31536000; path=/';
fetch('/logged-in', { cache: 'no-store' });
</script>
</body></html>
"""


def shop_page(path):
    """The test origin: the login pages, and the page the login page asks for."""
    if path in ("/login.html", "/tb-login.html"):
        return "text/html; charset=utf-8", LOGIN_PAGE
    if path == "/logged-in":
        return "text/plain", "ok"
    return None


def jar_holds(profile, text):
    """True when the profile's cookie jar (the database or its write-ahead log) holds `text`."""
    for name in ("cookies", "cookies-wal"):
        try:
            with open(os.path.join(profile, name), "rb") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
    return False


@harness.skip_unless("dev")
class PriceLogoutTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.shop = harness.ShopSite(shop_page)
        self.addCleanup(self.shop.close)
        self.go = "wait"
        self.pages = harness.PageServer(PORT, {"/index.html": ("text/html; charset=utf-8", "<!doctype html>e2e")},
                                        self.route)
        self.addCleanup(self.pages.close)
        self.session.env["QUILLMERE_PRICE_E2E_ORIGIN"] = self.shop.origin

    def route(self, path):
        if path.split("?", 1)[0] == "/index.html" and "window=main" in path:
            return "text/html; charset=utf-8", MAIN_PAGE
        if path.split("?", 1)[0] == "/go":
            return "text/plain", self.go
        return None

    def session_windows(self):
        return [w for w in self.session.x.windows_named(SESSION_TITLE) if w.viewable]

    def test_logout_closes_the_window_and_deletes_the_profile(self):
        self.session.launch()
        opened = self.pages.wait_report("opened", 90)
        self.assertEqual(opened["answer"], ["resolved", None])

        # The window is built visible on the test origin's login page, whose cookie comes back to the shop.
        harness.wait_until(self.session_windows, 60, "JD's session window on screen")
        harness.wait_until(lambda: self.shop.cookies_of("/logged-in"), 60, "the login page's own request")
        self.assertEqual(self.shop.cookies_of("/login.html")[0], None)
        self.assertEqual(self.shop.cookies_of("/logged-in")[0], "qm_session=kept")

        root = self.session.path(".local", "share", "com.quillmere.app", "price-monitor")
        jd, tb = os.path.join(root, "jd-profile"), os.path.join(root, "tb-profile")
        self.assertTrue(os.path.isdir(jd))
        self.assertFalse(os.path.exists(tb))
        harness.wait_until(lambda: jar_holds(jd, b"qm_session"), 60, "the cookie in JD's cookie jar")

        self.go = "go"
        done = self.pages.wait_report("done", 90)
        self.assertNotIn("error", done, json.dumps(done, ensure_ascii=False))

        # JD: the window is gone, and so is its profile with the cookie jar; one event says so.
        self.assertEqual(done["jd"], {"answer": ["resolved", None],
                                      "events": [{"platform": "jd", "status": "unknown"}]})
        harness.wait_until(lambda: not self.session_windows() and not self.session.x.windows_named(SESSION_TITLE),
                           30, "the session window to close")
        # (The closed view's engine may still make an empty "storage" directory in it as its page goes;
        # no file of the old profile comes back.)
        self.assertEqual([os.path.join(d, f) for d, _, fs in os.walk(jd) for f in fs], [])
        self.assertTrue(os.path.isdir(root))

        # Taobao never had a profile: the logout succeeds and reports the status as for JD, creating nothing.
        self.assertEqual(done["tb"], {"answer": ["resolved", None],
                                      "events": [{"platform": "tb", "status": "unknown"}]})
        self.assertFalse(os.path.exists(tb))

        # Another platform is refused before anything happens.
        self.assertEqual(done["unknown"], {"answer": ["rejected", "不支持的平台: pdd"], "events": []})
        self.assertEqual(sorted(set(os.listdir(root)) - {"jd-profile"}), [])

        # Opened again, the window starts without the shop's login: the login page arrives without the
        # cookie, in a new profile directory.
        self.go = "again"
        self.assertEqual(self.pages.wait_report("reopened", 60)["answer"], ["resolved", None])
        harness.wait_until(lambda: len(self.shop.cookies_of("/logged-in")) >= 2, 60, "the login page again")
        self.assertEqual(self.shop.cookies_of("/login.html")[1], None)
        self.assertTrue(os.path.isdir(jd))
        # The new login's cookie is kept in the new profile's jar.
        harness.wait_until(lambda: jar_holds(jd, b"qm_session"), 60, "the cookie in the new cookie jar")


if __name__ == "__main__":
    unittest.main()
