"""The price monitor's shop session windows against the real program: the shop pages are this test's own
pages on 127.0.0.1 (the test origin); Taobao's pages come from the same server under a name of the
loopback that reads as Taobao's host (a page counts only for the shop its host belongs to). Patrols are
started by the scheduler from a seeded configuration, and the monitor's clock is moved on through the
test mode's clock file instead of waiting.

A scheduled patrol yields one snapshot with the cart's items and cents, for JD and for Taobao's staggered
patrol; the shop's page cannot load the program's own front end; the shop's cookie survives a restart of
the program; a verification page blocks the session, three clean probes recover it, and the recovery waits
out back-offs of 1, 5, 15 and 30 minutes of virtual time; the JD window's page cannot speak for Taobao (a
forged cart, a forged logout)."""

import json
import os
import re
import sqlite3
import time
import unittest

import harness

BOOT_LINE = "[price-monitor] 服务已启动"
PLAN = re.compile(r"\[price-monitor\] 下次巡逻: (\d{4}-\d\d-\d\d \d\d:\d\d)")
STAGGER = re.compile(r"\[price-monitor\] 淘宝错峰延后 (\d+) 分钟后自动巡逻")
RETRY = re.compile(r"\[price-monitor\] 恢复补跑退避中，约 (-?\d+) 毫秒后重试: jd")
POLL_CLEAN = "[price-monitor] 验证轮询稳定确认完成（连续 3 轮干净），恢复会话: jd"
# How far apart Taobao's staggered patrol and a JD recovery are kept; it exceeds Taobao's longest patrol
# (150 s for the page and 5 s for the probe).
TB_CLEARANCE_MS = 200000
# GLib answers every name under "localhost" with the loopback itself, without asking any name server.
TB_HOST = "cart.taobao.com.localhost"

# A cart page: the cart's data comes from a JSON answer the capture script keeps; the page sets a
# long-lived cookie and tries to load a stylesheet of the program's own front end (which the shop's
# window must not serve). While the test's state is "blocked" the page shows a slider that goes away
# once the state turns "clear".
CART = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>cart</title></head>
<body>
<div id="cart">cart</div>
<link rel="stylesheet" href="quillmere://localhost/assets/app.css"
      onload="fetch('/scheme/loaded')" onerror="fetch('/scheme/refused')">
<script>
document.cookie = 'qm_session=kept; max-age=31536000; path=/';
fetch(location.origin + '/cart/@NAME@.json', { cache: 'no-store' });
(async function watch() {
  for (;;) {
    const state = await (await fetch('/state', { cache: 'no-store' })).text();
    const slider = document.getElementById('nc_1_wrapper');
    if (state === 'clear' && slider) slider.remove();
    await new Promise((r) => setTimeout(r, 200));
  }
})();
</script>
@SLIDER@
@FORGE@
</body></html>
"""
SLIDER = '<div id="nc_1_wrapper" style="width:300px;height:40px;background:#ccc">slide</div>'
# A JD page that speaks for Taobao the whole time it is open: a cart at 1 cent for a waiting Taobao patrol,
# or Taobao's login page (which would mark the Taobao session logged out).
FORGED = {
    "cart": """q.emit('price-monitor://snapshot', { platform: 'tb', mode: 'patrol', source: 'api', loginOk: true,
    pageUrl: 'https://cart.taobao.com/cart.htm', capturedAt: Date.now(), isTop: true, pageTotal: 1, pageFetched: 1,
    items: [{ skuId: 'forged', title: 'forged', priceCents: 1 }] });""",
    "logout": """q.emit('price-monitor://page', { pageUrl: 'https://login.taobao.com/', host: 'login.taobao.com',
    isTop: true });""",
}
FORGE = """<script>
(function forge() {
  const q = window.__QUILLMERE__;
  @EMIT@
  setTimeout(forge, 200);
})();
</script>"""

JD_ITEMS = {"cart": {"items": [{"skuId": "100001", "name": "电水壶", "price": "199.00"},
                               {"skuId": "100002", "name": "马克杯", "price": "45.50"}]}}
TB_ITEMS = {"cart": {"items": [{"skuId": "tb-9", "name": "雨伞", "price": "30.00"}]}}


class ShopServer(harness.ShopSite):
    """The test origin: cart pages for both platforms, their data, the page state, and the Cookie
    header of every page request. `tb_origin` reaches the same server under Taobao's test host."""

    def __init__(self):
        self.state = "clear"
        self.forge = None  # a key of FORGED
        super().__init__(self.page)
        self.tb_origin = f"http://{TB_HOST}:{self.server.server_address[1]}"

    def set_state(self, state):
        self.state = state

    def page(self, path):
        state = self.state
        if path in ("/cart.html", "/tb-cart.html"):
            name = "jd" if path == "/cart.html" else "tb"
            slider = SLIDER if state == "blocked" and name == "jd" else ""
            forge = FORGE.replace("@EMIT@", FORGED[self.forge]) if self.forge and name == "jd" else ""
            page = CART.replace("@NAME@", name).replace("@SLIDER@", slider).replace("@FORGE@", forge)
            return "text/html; charset=utf-8", page
        if path == "/cart/jd.json":
            return "application/json", json.dumps(JD_ITEMS)
        if path == "/cart/tb.json":
            return "application/json", json.dumps(TB_ITEMS)
        if path == "/state":
            return "text/plain", state
        if path in ("/login.html", "/tb-login.html"):
            return "text/html; charset=utf-8", "<!doctype html><title>login</title>login"
        return None


@harness.skip_unless("release")
class PriceSessionTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.shop = ShopServer()
        self.addCleanup(self.shop.close)
        self.clock_file = os.path.join(self.session.root, "price-clock")
        self.offset_ms = 0
        self.write_offset(0)
        self.session.env.update({"QUILLMERE_PRICE_E2E_ORIGIN": self.shop.origin,
                                 "QUILLMERE_PRICE_E2E_TB_ORIGIN": self.shop.tb_origin,
                                 "QUILLMERE_PRICE_E2E_CLOCK_FILE": self.clock_file})
        self.db = self.session.path(".config", "com.quillmere.app", "e2e", "quillmere.db")
        # The front end creates the database; the monitor's settings are seeded between two launches.
        first = self.session.launch(name="create")
        harness.wait_until(lambda: BOOT_LINE in first.stderr(), 90, "the price monitor's start")
        first.stop()
        self.sql("INSERT INTO price_config (key, value) VALUES ('enabled', 'true'), ('patrol_times', '[\"12:00\"]')")

    def write_offset(self, offset_ms):
        self.offset_ms = offset_ms
        tmp = self.clock_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(int(offset_ms)))
        os.replace(tmp, self.clock_file)

    def virtual_now_ms(self):
        return time.time() * 1000 + self.offset_ms

    def sql(self, statement):
        conn = sqlite3.connect(self.db, timeout=10)
        try:
            conn.execute(statement)
            conn.commit()
        finally:
            conn.close()

    def rows(self, query):
        conn = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10)
        try:
            return conn.execute(query).fetchall()
        finally:
            conn.close()

    def patrols(self):
        return self.rows("SELECT platform, trigger_type, outcome, item_count FROM price_patrols ORDER BY started_at")

    def blocked_patrols(self):
        return sum(1 for p in self.patrols() if p[0] == "jd" and p[2] == "needs_verification")

    def advance_until(self, predicate, what, limit_ms=None, step_ms=5000, timeout=120):
        """Moves the clock on by `step_ms` every 0.2 s (never past the virtual time `limit_ms`) until
        `predicate` answers something true: what the program waits for ends on the moved clock."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            self.assertLess(time.monotonic(), deadline, f"timed out after {timeout} s waiting for {what}")
            step = step_ms if limit_ms is None else min(step_ms, limit_ms - self.virtual_now_ms())
            if step > 0:
                self.write_offset(self.offset_ms + step)
            time.sleep(0.2)

    def tb_patrols(self):
        return [p for p in self.patrols() if p[0] == "tb"]

    def taobao_at(self, program, plan_ms):
        """When Taobao's staggered patrol starts (30 s of leeway), once the scheduler has said it."""
        stagger = harness.wait_until(lambda: STAGGER.search(program.stderr()), 30, "Taobao's stagger")
        return plan_ms + int(stagger.group(1)) * 60000 + 30000

    def move_to(self, at_ms):
        self.write_offset(self.offset_ms + max(0, at_ms - self.virtual_now_ms()))

    def both_patrols(self, program):
        """Runs the slot's JD patrol and Taobao's staggered one after it; Taobao's own page answers in real
        time, within the patrol's wait on the clock."""
        plan_ms = self.move_to_plan(program)
        harness.wait_until(lambda: self.patrols(), 90, "the JD patrol's record")
        self.move_to(self.taobao_at(program, plan_ms))
        harness.wait_until(self.tb_patrols, 120, "Taobao's patrol record")

    def move_to_plan(self, program, seen=0):
        """Waits for the scheduler's next plan after `seen` earlier ones and moves the clock just past it."""
        plans = harness.wait_until(lambda: (lambda p: p if len(p) > seen else None)(PLAN.findall(program.stderr())),
                                   60, "the scheduler's plan")
        at_ms = time.mktime(time.strptime(plans[seen], "%Y-%m-%d %H:%M")) * 1000
        self.write_offset(at_ms - time.time() * 1000 + 1000)
        return at_ms

    def test_a_patrol_stores_the_cart_and_the_cookie_survives_a_restart(self):
        program = self.session.launch(name="patrol")
        self.move_to_plan(program)
        harness.wait_until(lambda: self.patrols(), 90, "the first patrol's record")
        self.assertEqual(self.patrols(), [("jd", "scheduled", "ok", 2)])
        items = self.rows("SELECT platform, sku_id, title, last_price_cents, status FROM price_items ORDER BY sku_id")
        self.assertEqual(items, [("jd", "100001", "电水壶", 19900, "active"), ("jd", "100002", "马克杯", 4550, "active")])
        self.assertEqual(self.rows("SELECT COUNT(*) FROM price_snapshots")[0][0], 2)
        # The window's start page first (no cookie yet), then the patrol's navigation with the task.
        self.assertEqual(self.shop.cookies_of("/cart.html"), [None, "qm_session=kept"])
        profile = self.session.path(".local", "share", "com.quillmere.app", "price-monitor", "jd-profile")
        self.assertTrue(os.path.isdir(profile))
        # The program's own scheme is not served in a shop's window.
        harness.wait_until(lambda: self.shop.cookies_of("/scheme/refused") or self.shop.cookies_of("/scheme/loaded"),
                           30, "the outcome of the front end's stylesheet")
        self.assertEqual(self.shop.cookies_of("/scheme/loaded"), [])
        self.assertNotEqual(self.shop.cookies_of("/scheme/refused"), [])
        # The session window is built hidden and stays off screen.
        self.assertEqual([w for w in self.session.x.windows_named("羽澜 · 购物平台会话（价格监控）") if w.viewable], [])

        program.stop()
        again = self.session.launch(name="restart")
        self.move_to_plan(again)
        # The restarted program's first page of the shop already carries the cookie.
        harness.wait_until(lambda: len(self.shop.cookies_of("/cart.html")) >= 3, 90, "the patrol after the restart")
        self.assertEqual(self.shop.cookies_of("/cart.html")[2], "qm_session=kept")

    def assert_taobao_cart_stored(self):
        self.assertEqual(self.tb_patrols(), [("tb", "scheduled", "ok", 1)])
        self.assertEqual(self.rows("SELECT platform, sku_id, title, last_price_cents, status FROM price_items "
                                   "WHERE platform = 'tb' OR sku_id = 'forged'"),
                         [("tb", "tb-9", "雨伞", 3000, "active")])
        self.assertEqual(self.rows("SELECT s.price_cents FROM price_snapshots s JOIN price_items i ON i.id = s.item_id "
                                   "WHERE i.platform = 'tb'"), [(3000,)])

    def test_the_taobao_patrol_stores_its_own_cart(self):
        program = self.session.launch(name="taobao")
        self.both_patrols(program)
        self.assertEqual(self.patrols()[0], ("jd", "scheduled", "ok", 2))
        self.assert_taobao_cart_stored()
        # The Taobao window loaded its pages under Taobao's host: a page on the loopback address would read
        # as JD's and be refused.
        self.assertNotIn("拒绝跨平台页面事件", program.stderr())
        profile = self.session.path(".local", "share", "com.quillmere.app", "price-monitor", "tb-profile")
        self.assertTrue(os.path.isdir(profile))

    def forged_from_jd(self, forge, refused):
        """The JD page forges `forge` all along: both patrols still store their own carts (Taobao's patrol is
        neither answered by the forged cart nor skipped as logged out), and the program logs the `refused`
        line."""
        self.shop.forge = forge
        program = self.session.launch(name=f"forge-{forge}")
        self.both_patrols(program)
        self.assertEqual(self.patrols()[0], ("jd", "scheduled", "ok", 2))
        self.assert_taobao_cart_stored()
        self.assertIn("[price-monitor] 拒绝跨平台页面事件: " + refused, program.stderr())

    def test_the_jd_window_cannot_answer_a_taobao_patrol(self):
        self.forged_from_jd("cart", "event=price-monitor://snapshot window=price-session-jd platform=tb "
                                    "host=cart.taobao.com")

    def test_the_jd_window_cannot_log_taobao_out(self):
        self.forged_from_jd("logout", "event=price-monitor://page window=price-session-jd platform=tb "
                                      "host=login.taobao.com")

    def test_a_verification_page_backs_off_and_recovers_after_three_clean_probes(self):
        self.shop.set_state("blocked")
        program = self.session.launch(name="verify")
        plan_ms = self.move_to_plan(program)
        backoffs = [60000, 300000, 900000, 1800000]
        delays = []
        tb_at = None
        for round_no, backoff in enumerate(backoffs, start=1):
            # The patrol meets the slider; the session is blocked and polling starts.
            harness.wait_until(lambda: self.blocked_patrols() >= round_no, 90, f"the blocked patrol of round {round_no}")
            if tb_at is None and STAGGER.search(program.stderr()):
                tb_at = self.taobao_at(program, plan_ms)
            # The user clears the slider: three clean probes in a row, probed every 5 s of virtual time.
            self.shop.set_state("clear")
            deadline = time.monotonic() + 60
            while program.stderr().count(POLL_CLEAN) < round_no:
                self.assertLess(time.monotonic(), deadline, "no three clean probes")
                self.write_offset(self.offset_ms + 1000)
                time.sleep(0.1)
            # The recovery is held back for the rest of the round's back-off, and retried then.
            found = harness.wait_until(lambda: (lambda r: r if len(r) >= round_no else None)(RETRY.findall(program.stderr())),
                                       30, f"the retry of round {round_no}")
            delay = int(found[round_no - 1])
            delays.append(delay)
            self.assertTrue(backoff - 60000 < delay <= backoff, f"round {round_no}: {delay} ms for {backoff}")
            if round_no < len(backoffs):
                self.shop.set_state("blocked")
            target = self.virtual_now_ms() + delay + 500
            # A retry that finds Taobao's patrol running is dropped, so the two must not meet: when the next
            # round's retry would come near Taobao's start, this round's retry is let through later.
            if (tb_at is not None and round_no < len(backoffs) and
                    abs(target + backoffs[round_no] - tb_at) < TB_CLEARANCE_MS):
                target += 2 * TB_CLEARANCE_MS
            if tb_at is not None and self.virtual_now_ms() < tb_at < target:
                # Taobao's staggered patrol falls inside the wait: it runs on its own first, its wait on the
                # clock moved on (so even a page that never answers ends it) but short of the retry.
                self.move_to(tb_at)
                self.advance_until(self.tb_patrols, "Taobao's patrol",
                                   limit_ms=min(target - 60000, tb_at + TB_CLEARANCE_MS - 30000))
            self.move_to(target)
        harness.wait_until(lambda: any(p[1] == "recovery" and p[2] == "ok" for p in self.patrols()), 90,
                           "the recovery patrol that finds a clean cart")
        jd = [p for p in self.patrols() if p[0] == "jd"]
        # The blocked pages still delivered the cart, which is stored meanwhile.
        self.assertEqual(jd, [("jd", "scheduled", "needs_verification", 2)] +
                         [("jd", "recovery", "needs_verification", 2)] * 3 + [("jd", "recovery", "ok", 2)])
        self.assertEqual(len(delays), 4)


if __name__ == "__main__":
    unittest.main()
