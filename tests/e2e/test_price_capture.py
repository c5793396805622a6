"""The message channel of a shop session window, in the development build: the main window's page (served by
this test on the development origin) opens the JD session window for login; its pages come from a second
server on 127.0.0.1, the test shop origin. The capture script's report of the page reaches the native side
(the app hears of the login), a cross-origin frame of the shop page that posts to the message handler
itself is refused, and the shop page may send nothing but the capture script's three events."""

import json
import socket
import unittest

import harness

PORT = 5173
BOOT_LINE = "[price-monitor] 服务已启动"

MAIN_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head>
<body>
<script>
(async () => {
  const out = {};
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const q = window.__QUILLMERE__;
  try {
    // The price monitor's page listeners start once the migrations are settled; the test says when.
    await q.invoke('migrations_settled', {});
    while ((await (await fetch('/go', { cache: 'no-store' })).text()) !== '1')
      await new Promise((r) => setTimeout(r, 100));
    const changes = [];
    await q.listen('price-monitor://session-changed', (e) => {
      changes.push(e.payload);
      report('changed', changes);
    });
    try { out.login = ['ok', await q.invoke('price_login', { platform: 'jd' })]; }
    catch (e) { out.login = ['err', e]; }
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  report('main', out);
})();
</script>
</body></html>
"""

# The shop's login page (on the loopback it counts as a logged-in JD page). Its own script runs after the
# capture script and tries what a shop page might.
SHOP_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>shop</title></head>
<body>
<div class="cart-item" data-sku="100012345"><span class="p-price">¥1,299.00</span></div>
<div id="nc_1_wrapper" style="display:none">slide</div>
<div id="baxia-dialog" hidden>risk</div>
<div id="smallcaptcha" style="width:300px;height:40px;background:#ccc">  请完成安全验证  </div>
<p>验证成功</p>
<script>
(async () => {
  const out = {};
  const q = window.__QUILLMERE__;
  const attempt = async (name, run) => {
    try { out[name] = ['ok', await run()]; } catch (e) { out[name] = ['err', String(e)]; }
  };
  out.bridge = typeof q;
  out.probe = typeof window.__qmPriceProbe;
  out.task = window.name;
  await attempt('pageEvent', () => q.emit('price-monitor://captcha-cleared', { platform: 'jd', pageUrl: location.href }));
  await attempt('otherEvent', () => q.emit('reminder-fired', { id: 'x' }));
  await attempt('emitTo', () => q.invoke('plugin:event|emit_to', { event: 'price-monitor://page', target: 'main' }));
  await attempt('listen', () => q.listen('price-monitor://alert', () => {}));
  await attempt('command', () => q.invoke('price_get_state', {}));
  await attempt('tooLarge', () => q.emit('price-monitor://snapshot', { platform: 'jd', rawSample: 'x'.repeat(5 * 1024 * 1024) }));
  await attempt('items', () => Promise.resolve(window.__qmPriceProbe.collectFromCaptures([
    { url: 'http://127.0.0.1/cart', data: { skuId: '7', price: '¥1,299.00' } }]).map((i) => [i.skuId, i.priceCents])));
  // The probe's judgements on a real page: hidden risk containers never count, the visible one does.
  const probe = window.__qmPriceProbe;
  out.captcha = probe.detectCaptcha();
  const detail = probe.captchaDetail();
  out.detail = detail && [detail.selector, detail.rect.w, detail.rect.h, detail.text];
  out.success = probe.detectAuthSuccessHint();
  out.loginOk = probe.detectLoginOk();
  // A JSONP load still reaches the page's callback, through the script's wrapper.
  out.jsonp = await new Promise((resolve) => {
    window.cartCb = function (data) { resolve([this === window, data, window.cartCb.__qmJsonp === true]); };
    const script = document.createElement('script');
    script.src = '/jsonp.js?callback=cartCb';
    out.src = script.src;
    document.head.appendChild(script);
    setTimeout(() => resolve('timed out'), 10000);
  });
  fetch('/report/shop', { method: 'POST', body: JSON.stringify(out) });
})();
</script>
<iframe src="@FRAME@"></iframe>
</body></html>
"""

# A frame of another origin (an advertisement, say) inside the shop page.
FRAME_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const r = {};
  r.bridge = typeof window.__QUILLMERE__;
  r.probe = typeof window.__qmPriceProbe;
  try { r.topBridge = typeof window.top.__QUILLMERE__; } catch (e) { r.topBridge = 'blocked'; }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmere;
  r.handler = !!handler;
  if (handler) {
    // A fake cart in the bridge's message form, with a guessed token and the top page's address.
    const call = JSON.stringify(['plugin:event|emit', { event: 'price-monitor://snapshot', payload: {
      platform: 'jd', patrolId: null, pageUrl: '@TOP@', capturedAt: Date.now(), isTop: true,
      items: [{ skuId: '1', title: 'fake', priceCents: 1 }] } }]);
    for (const [name, text] of [['guessed', '0'.repeat(32) + '\n@TOP@\n' + call], ['bare', call]]) {
      try { await handler.postMessage(text); r[name] = 'accepted'; }
      catch (e) { r[name] = e && e.message; }
    }
  }
  fetch('/report/frame', { method: 'POST', body: JSON.stringify(r) });
})();
</script>
</body></html>
"""

PLAIN_PAGE = "<!doctype html><html><body>e2e</body></html>"
REFUSED = "IPC message refused: it did not come from the window's own page"
SHOP_ONLY = "IPC message refused: a shop page may only emit its page events"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@harness.skip_unless("dev")
class PriceCaptureChannelTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()

        self.go = False

        def route(path):
            base, _, query = path.partition("?")
            if base == "/go":
                return "text/plain", "1" if self.go else "0"
            if base == "/index.html" and "window=main" in query:
                return "text/html; charset=utf-8", MAIN_PAGE
            return None

        self.app_server = harness.PageServer(PORT, {"/index.html": ("text/html; charset=utf-8", PLAIN_PAGE)}, route)
        self.addCleanup(self.app_server.close)

        shop_port = free_port()
        self.origin = f"http://127.0.0.1:{shop_port}"
        # "localhost" is another origin than 127.0.0.1 on the same server.
        frame = f"http://localhost:{shop_port}/frame.html"
        top = f"{self.origin}/login.html"
        page = SHOP_PAGE.replace("@FRAME@", frame)
        self.shop_server = harness.PageServer(shop_port, {
            "/login.html": ("text/html; charset=utf-8", page),
            "/cart.html": ("text/html; charset=utf-8", page),
            "/frame.html": ("text/html; charset=utf-8", FRAME_PAGE.replace("@TOP@", top)),
            "/jsonp.js": ("text/javascript", 'cartCb({"skuId":"5","price":"1.50"});'),
        })
        self.addCleanup(self.shop_server.close)
        self.session.env["QUILLMERE_PRICE_E2E_ORIGIN"] = self.origin

    def test_only_the_capture_scripts_own_messages_are_accepted(self):
        program = self.session.launch()
        harness.wait_until(lambda: BOOT_LINE in program.stderr(), 90, "the price monitor's start")
        self.go = True
        main = self.app_server.wait_report("main", 90)
        self.assertNotIn("error", main, json.dumps(main, ensure_ascii=False))
        self.assertEqual(main["login"], ["ok", None])

        # The capture script ran in the shop page and its page report reached the native side, which
        # judged the (loopback) page logged in and told the app.
        changes = self.app_server.wait_report("changed", 60)
        self.assertIn({"platform": "jd", "loggedIn": True}, changes)

        shop = self.shop_server.wait_report("shop", 60)
        self.assertEqual(shop["bridge"], "object")
        self.assertEqual(shop["probe"], "object")
        self.assertEqual(shop["pageEvent"], ["ok", None])
        self.assertEqual(shop["otherEvent"], ["err", SHOP_ONLY])
        self.assertEqual(shop["emitTo"], ["err", SHOP_ONLY])
        self.assertEqual(shop["listen"], ["err", SHOP_ONLY])
        self.assertEqual(shop["command"], ["err", SHOP_ONLY])
        self.assertEqual(shop["tooLarge"], ["err", "IPC message refused: too large"])
        self.assertEqual(shop["items"], ["ok", [["7", 129900]]])
        self.assertTrue(shop["captcha"])
        self.assertEqual(shop["detail"], ["#smallcaptcha", 300, 40, "请完成安全验证"])
        self.assertTrue(shop["success"])
        self.assertTrue(shop["loginOk"])
        self.assertEqual(shop["jsonp"], [True, {"skuId": "5", "price": "1.50"}, True])
        self.assertEqual(shop["src"], f"{self.origin}/jsonp.js?callback=cartCb")

        # The frame has neither the bridge nor the probe, cannot reach the top frame's, and what it posts to
        # the handler itself is refused.
        frame = self.shop_server.wait_report("frame", 30)
        self.assertEqual(frame["bridge"], "undefined")
        self.assertEqual(frame["probe"], "undefined")
        self.assertEqual(frame["topBridge"], "blocked")
        self.assertTrue(frame["handler"], "the frame could not even reach the handler")
        self.assertEqual(frame["guessed"], REFUSED)
        self.assertEqual(frame["bare"], REFUSED)


if __name__ == "__main__":
    unittest.main()
