// The capture script under Node's test runner: its pure functions directly, and its page behaviour
// (events, hooks, waiting scheme, deep check, verification watch) on a stand-in page with a virtual clock.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const cs = require('../../src/price_monitor/capture_script.js');
const { makePage, FakeElement } = require('./capture_script_page.js');

// Values made in the page's realm compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const JD = cs.buildKeys('jd');
const TB = cs.buildKeys('tb');

test('yuan to cents', async (t) => {
  const cases = [
    [12, 1200], ['12', 1200], ['¥1,299.00', 129900], ['¥1,299.50', 129950], ['￥ 85.00 起', 8500],
    [19.99, 1999], [0.29, 29], ['19.99', 1999], ['1.005', 101], [1.005, 101], ['0.004', 0], ['0.005', 1],
    ['-0.125', -12], ['-0.126', -13], ['-5', -500], ['价格 12.3 元 / 45', 1230], ['1,2,3', 12300],
    ['abc', null], ['', null], [null, null], [undefined, null], [true, null], [NaN, null], [Infinity, null],
    [{}, null], [[12], null], [1e20, null], ['99999999999999999999', null], [12345678901.23, 1234567890123], ['12345678901.23', 1234567890123],
  ];
  for (const [input, cents] of cases)
    await t.test(JSON.stringify(input) ?? String(input), () => assert.equal(cs.toCentsYuan(input), cents));
});

test('SKU ids', () => {
  const cases = [
    [123, '123'], [123.4, '123'], [0, null], [0.4, null], [-0.4, null], [' 456 ', '456'], ['0', null], [' ', null],
    ['', null], [null, null], [true, null], [{}, null], [NaN, null],
  ];
  for (const [input, id] of cases) assert.equal(cs.normSku(input), id, JSON.stringify(input));
});

test('image addresses', () => {
  assert.equal(cs.normalizeImageUrl(' jfs/t1/a.jpg '), 'https://img10.360buyimg.com/n1/s200x200_jfs/t1/a.jpg');
  assert.equal(cs.normalizeImageUrl('//img.alicdn.com/x.png'), 'https://img.alicdn.com/x.png');
  assert.equal(cs.normalizeImageUrl(' https://a.test/b.png '), 'https://a.test/b.png');
  assert.equal(cs.normalizeImageUrl('   '), null);
  assert.equal(cs.normalizeImageUrl(7), null);
});

test('deep walk', async (t) => {
  await t.test('ids and prices of nested nodes', () => {
    const items = cs.walkItems({ a: [{ skuId: 0, price: 12 }, { skuId: '123', price: '¥1,299.50' }],
      b: { skuId: 124.4, price: 5, name: '  一件  ' } }, JD);
    assert.deepEqual(items, [
      { skuId: '123', title: '', priceCents: 129950, presaleSuspect: false },
      { skuId: '124', title: '一件', priceCents: 500, presaleSuspect: false },
    ]);
  });

  await t.test('no item without a price above zero', () => {
    assert.deepEqual(cs.walkItems([{ skuId: 1, price: 0 }, { skuId: 2, price: 'free' }, { skuId: 3 }, { price: 9 }], JD), []);
  });

  await t.test('key precedence and the JD additions', () => {
    // The older keys win over the capitalised ones; those are read on JD pages only.
    const node = { Id: 9, skuId: 8, Price: 99, price: 10 };
    assert.deepEqual(cs.walkItems(node, JD).map((i) => [i.skuId, i.priceCents]), [['8', 1000]]);
    const jdOnly = { Id: 9, Price: '7.50', Name: 'N', ImgUrl: 'jfs/p.jpg' };
    assert.deepEqual(cs.walkItems(jdOnly, JD), [{ skuId: '9', title: 'N', priceCents: 750, presaleSuspect: false,
      imageUrl: 'https://img10.360buyimg.com/n1/s200x200_jfs/p.jpg' }]);
    assert.deepEqual(cs.walkItems(jdOnly, TB), []);
    // An empty text or null counts as absent, so the next key is read.
    assert.deepEqual(cs.walkItems({ skuid: '', sku: null, sku_id: 'x1', price: '', p: 3 }, TB).map((i) => i.skuId),
      ['x1']);
  });

  await t.test('coupon and displayed prices', () => {
    const walk = (node) => cs.walkItems(Object.assign({ skuId: 'a' }, node), JD)[0];
    assert.equal(walk({ price: 100, couponPrice: 120 }).couponPriceCents, undefined);
    assert.equal(walk({ price: 100, couponPrice: 100 }).couponPriceCents, undefined);
    const coupon = walk({ price: 100, couponPrice: 90 });
    assert.deepEqual([coupon.couponPriceCents, coupon.couponDesc], [9000, '页面券后价']);
    const shown = walk({ price: 100, couponPrice: 90, priceShow: '¥85.00' });
    assert.deepEqual([shown.couponPriceCents, shown.couponDesc], [8500, '到手价']);
    const described = walk({ price: 100, priceShow: 85, priceDes: '  ' + 'x'.repeat(50) + ' ' });
    assert.deepEqual([described.couponPriceCents, described.couponDesc], [8500, 'x'.repeat(40)]);
    // A displayed price that is not lower leaves the coupon price in place.
    const higher = walk({ price: 100, couponPrice: 90, priceShow: 100 });
    assert.deepEqual([higher.couponPriceCents, higher.couponDesc], [9000, '页面券后价']);
  });

  await t.test('titles are trimmed to 120 characters without splitting a character', () => {
    const title = cs.walkItems({ skuId: 1, price: 1, title: ' ' + 'a'.repeat(119) + '😀tail' }, JD)[0].title;
    assert.equal(title, 'a'.repeat(119));
  });
});

test('presale marks', async (t) => {
  const suspect = (node) => cs.walkItems(Object.assign({ skuId: 's', price: 50 }, node), JD)[0].presaleSuspect;
  const cases = [
    [{ presaleOrderCoupon: null }, false],
    [{ isPresale: '0' }, false],
    [{ isPresale: ' FALSE ' }, false],
    [{ isPresale: 'no' }, false],
    [{ isPresale: [] }, false],
    [{ isPresale: {} }, false],
    [{ isPresale: 0 }, false],
    [{ depositPrice: 80 }, true],
    [{ earnestFlag: true }, true],
    [{ tag: '预售' }, true],
    [{ tag: '付定金立减' }, true],
    [{ tag: '这是一段很长的描述文字提到了尾款的事' }, false],
    [{ name: '预售' }, false],
    [{ title: '定金' }, false],
  ];
  for (const [node, want] of cases) await t.test(JSON.stringify(node), () => assert.equal(suspect(node), want));

  await t.test('every item below a presale key', () => {
    const items = cs.walkItems({ presaleInfo: { list: [{ skuId: 1, price: 10 }] }, normal: [{ skuId: 2, price: 10 }] }, JD);
    assert.deepEqual(items.map((i) => [i.skuId, i.presaleSuspect]), [['1', true], ['2', false]]);
  });
});

test('de-duplication', () => {
  const item = (id, price, suspect) => ({ skuId: id, title: '', priceCents: price, presaleSuspect: suspect });
  // A clean candidate replaces a suspect in its position; a later suspect never replaces a clean one.
  assert.deepEqual(cs.dedupeItems([item('a', 100, true), item('b', 5, false), item('a', 300, false), item('a', 1, true)]),
    [item('a', 300, false), item('b', 5, false)]);
  assert.deepEqual(cs.dedupeItems([item('a', 100, false), item('a', 200, false)]), [item('a', 100, false)]);
  assert.deepEqual(cs.dedupeItems([item('a', 100, true), item('a', 200, true)]), [item('a', 100, true)]);
});

test('cart-like request addresses', () => {
  const cases = [
    ['https://api.m.jd.com/api?functionId=pcCart_jc_getCurrentCart', 'jd', true],
    ['https://api.m.jd.com/client.action?appid=search', 'jd', false],
    ['https://h5api.m.taobao.com/h5/mtop.trade.query.bag/5.0/', 'tb', true],
    ['https://h5api.m.taobao.com/h5/mtop.trade.query.bag/5.0/', 'jd', false],
    ['http://127.0.0.1:8123/api/cart', 'tb', true],
    ['https://tracker.example/cart', 'jd', false],
  ];
  for (const [url, platform, want] of cases) assert.equal(cs.looksLikeCartApi(url, platform), want, url);
});

test('patrol extraction skips order-placing calls', () => {
  const list = [
    { url: 'https://trade.jd.com/submitOrder.action', data: { skuId: 1, price: 1 } },
    { url: 'https://api.m.jd.com/?functionId=getCurrentCart', data: { skuId: 2, price: 2 } },
    { url: 'https://api.m.jd.com/?functionId=orderList', data: { skuId: 3, price: 3 } },
  ];
  assert.deepEqual(cs.itemsFromCaptures(list, JD).map((i) => i.skuId), ['2', '3']);
});

test('pagination count', () => {
  const page = (i) => `https://api.m.jd.com/api?functionId=pcCart_jc_getCurrentCart&body=%7B%22curPageIndex%22${i}`;
  const list = [
    { url: page(':1'), data: { resultData: { pagingResult: { totalPageNum: 4 } } } },
    { url: page('%3A2'), data: { deep: [{ x: 1 }, { pagingResult: { totalPageNum: 3 } }] } },
    { url: page(':1'), data: {} },
    { url: 'https://api.m.jd.com/api?functionId=getCurrentCart', data: {} },
    { url: 'https://api.m.jd.com/api?functionId=getCurrentCart&x=2', data: {} },
    { url: 'https://other/cart', data: { pagingResult: { totalPageNum: '9' } } },
  ];
  // Pages 1, 2 and one unreadable index (0); the largest total wins; a text total is no total.
  assert.deepEqual(cs.cartPageStats(list), { total: 4, fetched: 3 });
  assert.deepEqual(cs.cartPageStats('nothing'), { total: 0, fetched: 0 });
  // An object whose pagingResult answers stops the search there, even with 0.
  assert.deepEqual(cs.cartPageStats([{ url: 'x', data: { pagingResult: { totalPageNum: 0 }, more: { pagingResult: { totalPageNum: 5 } } } }]),
    { total: 0, fetched: 0 });
});

test('checkout data', async (t) => {
  await t.test('total, line amount and promotions from the responses', () => {
    const list = [{ url: 'a', data: { order: { shouldPay: '¥1,299.00', items: [
      { skuId: 7, payPrice: '1,199.00', couponList: ['满减 100', ' ', 3], giftInfo: '赠品' },
      { skuId: 8, price: 5 },
    ], promotionDetail: ' 店铺优惠 ' } } }];
    const info = cs.tradeInfo(list, '7', JD);
    assert.equal(info.total, 129900);
    assert.equal(info.line, 119900);
    // promotionDetail holds both "promotion" and "promotiondetail": it counts twice.
    assert.deepEqual(info.promotions, ['店铺优惠', '店铺优惠', '满减 100', '赠品']);
    assert.equal(cs.tradeInfo(list, null, JD).line, null);
  });

  await t.test('at most 12 promotion texts of 80 characters', () => {
    const info = cs.tradeInfo([{ url: 'a', data: { coupons: Array.from({ length: 20 }, () => 'y'.repeat(90)) } }], null, JD);
    assert.equal(info.promotions.length, 12);
    assert.equal(info.promotions[0], 'y'.repeat(80));
  });

  await t.test('displayed totals', () => {
    const cases = [
      ['应付总额：¥1,299.00', 129900], ['实付款 ¥ 5', null], ['实付款 ¥5.5', 550], ['应付金额::  12', 1200],
      ['  应付总额¥0.10（含运费 8.00）', 10], ['合计 ¥12', null], ['应付总额：待计算', null],
    ];
    for (const [text, cents] of cases) assert.equal(cs.totalFromText(text), cents, text);
  });
});

test('debug sample choice', () => {
  const list = [
    { url: 'https://x/any', data: { long: 'x'.repeat(50) } },
    { url: 'https://x/mtop.a', data: { a: 1 } },
    { url: 'https://x/Cart/list', data: { b: 'bb' } },
    { url: 'https://x/cart/other', data: { b: 'bbbb' } },
  ];
  assert.equal(cs.pickSample(list), '{"b":"bbbb"}');
  assert.equal(cs.pickSample(list.concat([{ url: 'https://x/getCurrentCart', data: 1 }])), '1');
  assert.equal(cs.pickSample([{ url: 'u', data: undefined }]), null);
  assert.deepEqual(cs.urlList([{ url: 'u', at: 5 }, { url: 'v' }]), ['t=5 u', 't=? v']);
  assert.equal(cs.urlList(Array.from({ length: 40 }, (_, i) => ({ url: 'u' + i, at: i }))).length, 30);
});

test('page judgements', () => {
  const login = ['passport.jd.com', 'login.taobao.com', 'plogin.m.jd.com', 'x.login.jd.com'];
  const shop = ['cart.jd.com', 'cart.taobao.com', '127.0.0.1', 'login.', 'a.login.tmall.com'];
  for (const h of login) assert.equal(cs.isLoginHost(h), true, h);
  for (const h of shop.slice(0, 3)) assert.equal(cs.isLoginHost(h), false, h);
  assert.equal(cs.isLoginHost('a.login.tmall.com'), false);
  assert.deepEqual(['cart.taobao.com', 'www.tmall.com', 'cart.jd.com', '127.0.0.1'].map(cs.platformOf),
    ['tb', 'tb', 'jd', 'jd']);
  assert.equal(cs.frameEntry('//a.test:8080/p/q?x=1#f', 'https://b.test/'), 'a.test/p/q');
  assert.equal(cs.frameEntry('https://u:p@a.test/', 'https://b.test/'), 'a.test/');
  assert.equal(cs.frameEntry('about:blank', 'https://b.test/'), null);
});

test('capture task', () => {
  assert.deepEqual(cs.readTask(''), {});
  assert.deepEqual(cs.readTask('not json'), {});
  assert.deepEqual(cs.readTask('[1]'), {});
  assert.deepEqual(cs.readTask('"x"'), {});
  assert.deepEqual(cs.readTask('{"patrolId":"p\\"\\\\1","mode":"patrol"}'), { patrolId: 'p"\\1', mode: 'patrol' });
});

test('texts sent are well-formed', () => {
  assert.equal(cs.wellFormed('a\uD800b\uDC00c😀'), 'a\uFFFDb\uFFFDc😀');
  assert.deepEqual(cs.cleanStrings({ k: ['\uDBFF'], n: 1, z: null }), { k: ['\uFFFD'], n: 1, z: null });
});

// ---- the page --------------------------------------------------------------------------------

const SNAPSHOT = 'price-monitor://snapshot';
const PAGE = 'price-monitor://page';
const CLEARED = 'price-monitor://captcha-cleared';
const cartPage = (i) => `http://127.0.0.1:8123/api?functionId=getCurrentCart&body=%7B%22curPageIndex%22:${i}`;

test('a sub-frame runs nothing', () => {
  const page = makePage({ top: false, name: '{"patrolId":"p1"}' });
  page.advance(60000);
  assert.deepEqual(page.sent, []);
  assert.equal(page.window.__qmPriceProbe, undefined);
});

test('without the bridge nothing is sent and nothing fails', () => {
  const page = makePage({ bridge: false });
  page.advance(60000);
  assert.equal(typeof page.window.__qmPriceProbe.collectNow, 'function');
  assert.equal(page.window.__qmPriceProbe.collectNow('x'), false);
});

test('page event at document start', () => {
  const page = makePage({ name: '{"patrolId":"p-1","mode":"patrol"}', readyState: 'loading' });
  assert.deepEqual(page.sent.map((m) => [m.cmd, m.event]), [['plugin:event|emit', PAGE]]);
  assert.deepEqual(page.events(PAGE)[0],
    { pageUrl: 'http://127.0.0.1:8123/cart.html', host: '127.0.0.1', patrolId: 'p-1', isTop: true });
  assert.equal(makePage({ name: '{"patrolId":7}' }).events(PAGE)[0].patrolId, null);
});

test('patrol timing', async (t) => {
  await t.test('without pagination: the first tick at 9 s after DOM ready', () => {
    const page = makePage({ readyState: 'loading' });
    page.advance(20000);
    assert.equal(page.events(SNAPSHOT).length, 0, 'the wait starts at DOM ready');
    page.fireDomReady();
    page.advance(8999);
    assert.equal(page.events(SNAPSHOT).length, 0);
    page.advance(1);
    const [snap] = page.events(SNAPSHOT);
    assert.equal(snap.capturedAt - page.clock.now, 0);
    // A page without a task: no patrol id, mode patrol, stage 1, the DOM outline as sample.
    assert.deepEqual([snap.patrolId, snap.mode, snap.stage, snap.source, snap.items.length], [null, 'patrol', 1, 'dom', 0]);
    assert.match(snap.rawSample, /^\[dom-outline\] url=http:\/\/127\.0\.0\.1:8123\/cart\.html readyState=interactive /);
    page.advance(60000);
    assert.equal(page.events(SNAPSHOT).length, 1, 'one snapshot per page load');
  });

  await t.test('four pages: waits for the missing ones', async () => {
    const page = makePage({ name: '{"patrolId":"p4","mode":"patrol"}' });
    const answer = (i) => JSON.stringify({ pagingResult: { totalPageNum: 4 }, list: [{ skuId: 'k' + i, price: i + 1 }] });
    for (const i of [0, 1]) {
      page.fetchAnswers.set(cartPage(i), answer(i));
      page.window.fetch(cartPage(i));
    }
    await page.settle();
    page.advance(29000);
    assert.equal(page.events(SNAPSHOT).length, 0);
    for (const i of [2, 3]) {
      page.fetchAnswers.set(cartPage(i), answer(i));
      page.window.fetch(cartPage(i));
    }
    await page.settle();
    page.advance(1000);
    const [snap] = page.events(SNAPSHOT);
    assert.deepEqual([snap.pageTotal, snap.pageFetched, snap.source], [4, 4, 'api']);
    assert.deepEqual(snap.items.map((i) => [i.skuId, i.priceCents]), [['k0', 100], ['k1', 200], ['k2', 300], ['k3', 400]]);
    assert.match(snap.rawSample, /^\[collector\] patrolId=p4 mode=patrol href=\S+ readyState=complete captured=4 at=\d+ captcha=null iframes=\[\]\n\{/);
  });

  await t.test('pages that never come: sent at 50 s with both counts', async () => {
    const page = makePage();
    page.fetchAnswers.set(cartPage(0), JSON.stringify({ pagingResult: { totalPageNum: 4 } }));
    page.window.fetch(cartPage(0));
    await page.settle();
    page.advance(49999);
    assert.equal(page.events(SNAPSHOT).length, 0);
    page.advance(1);
    const [snap] = page.events(SNAPSHOT);
    assert.deepEqual([snap.pageTotal, snap.pageFetched], [4, 1]);
  });

  await t.test('the tick scrolls to the bottom and back', () => {
    const page = makePage();
    const el = page.document.scrollingElement;
    page.advance(1000);
    assert.equal(el.scrollTop, 2400);
    page.advance(1000);
    assert.equal(el.scrollTop, 1920);
    page.advance(1000);
    assert.equal(el.scrollTop, 2400);
  });
});

test('network capture', async (t) => {
  await t.test('fetch, XMLHttpRequest and JSONP answers, at most 20', async () => {
    const page = makePage();
    const w = page.window;
    page.fetchAnswers.set('http://127.0.0.1:8123/cart/a', '{"skuId":"f","price":1}');
    page.fetchAnswers.set('http://127.0.0.1:8123/cart/not-json', '<html>');
    w.fetch('http://127.0.0.1:8123/cart/a');
    w.fetch({ url: 'http://127.0.0.1:8123/cart/not-json' });
    w.fetch('http://127.0.0.1:8123/static/app.js');
    const xhr = new w.XMLHttpRequest();
    xhr.open('GET', 'http://127.0.0.1:8123/trade/x');
    xhr.answer('{"skuId":"x","price":2}');
    const other = new w.XMLHttpRequest();
    other.open('GET', 'https://tracker.test/cart');
    other.answer('{"skuId":"no","price":2}');
    // JSONP from any address; the page's callback still runs with its receiver and arguments.
    const got = [];
    w.jsonp1 = function (v) { got.push([this, v]); };
    const script = new w.HTMLScriptElement();
    script.src = 'https://cdn.test/data?callback=jsonp1&x=1';
    assert.equal(script.src, 'https://cdn.test/data?callback=jsonp1&x=1');
    w.jsonp1({ skuId: 'j', price: 3 });
    assert.deepEqual(got, [[w, { skuId: 'j', price: 3 }]]);
    await page.settle();
    assert.deepEqual(plain(w.__qmPriceProbe.collectFromCaptures('nothing')), []);
    for (let i = 0; i < 30; i++) {
      const r = new w.XMLHttpRequest();
      r.open('GET', 'http://127.0.0.1:8123/cart/' + i);
      r.answer(JSON.stringify({ skuId: 'n' + i, price: 1 }));
    }
    page.advance(9000);
    const [snap] = page.events(SNAPSHOT);
    assert.equal(snap.rawUrls.length, 20);
    assert.deepEqual(snap.items.map((i) => i.skuId).slice(0, 4), ['x', 'j', 'f', 'n0'], 'in arrival order: the fetch answer is read last');
    assert.equal(snap.items.length, 20, 'the 21st response is dropped');
  });

  await t.test('JSONP callback names', () => {
    const page = makePage();
    const w = page.window;
    for (const name of ['a.b', 'a[0]', '1a']) {
      w[name] = function () {};
      const script = new w.HTMLScriptElement();
      script.src = 'https://cdn.test/d?callback=' + encodeURIComponent(name);
      assert.equal(w[name].__qmJsonp, undefined, name);
    }
    // A callback defined after the src is set is found by polling, and given up after 300 polls.
    const late = new w.HTMLScriptElement();
    late.src = 'https://cdn.test/d?callback=%24late_1';
    page.advance(500);
    w.$late_1 = function () {};
    page.advance(100);
    assert.equal(w.$late_1.__qmJsonp, true);
    const never = new w.HTMLScriptElement();
    never.src = 'https://cdn.test/d?callback=never';
    page.advance(30100);
    w.never = function () {};
    page.advance(1000);
    assert.equal(w.never.__qmJsonp, undefined);
  });
});

test('forced capture', async () => {
  const page = makePage({ name: '{"patrolId":"lost","mode":"patrol"}' });
  const probe = page.window.__qmPriceProbe;
  assert.equal(probe.collectNow('patrol-9'), true);
  assert.equal(probe.collectNow(), true);
  page.advance(60000);
  // Two forced sends, the page's own later send suppressed.
  assert.deepEqual(page.events(SNAPSHOT).map((s) => s.patrolId), ['patrol-9', 'lost']);
  assert.deepEqual(plain(probe.walkItems({ skuId: 1, price: 1, Price: 2 }).map((i) => i.priceCents)), [100]);
  assert.deepEqual(plain(probe.pageStats([{ url: cartPage(2), data: { pagingResult: { totalPageNum: 2 } } }])), { total: 2, fetched: 1 });
  assert.equal(probe.detectLoginOk(), true);
  assert.equal(probe.detectCaptcha(), false);
  assert.equal(probe.captchaDetail(), null);
});

test('verification watch', async (t) => {
  const slider = () => new FakeElement({ text: '  请拖动滑块完成验证  ' });

  await t.test('a slider gone at two checks in a row on a logged-in page', () => {
    const page = makePage();
    page.selectors['#nc_1_wrapper'] = slider();
    page.advance(2000);
    delete page.selectors['#nc_1_wrapper'];
    page.advance(2000);
    page.selectors['#nc_1_wrapper'] = slider();
    page.advance(2000);
    delete page.selectors['#nc_1_wrapper'];
    page.advance(2000);
    assert.equal(page.events(CLEARED).length, 0, 'one miss is not enough');
    page.advance(2000);
    assert.deepEqual(page.events(CLEARED), [{ platform: 'jd', pageUrl: 'http://127.0.0.1:8123/cart.html', isTop: true }]);
    page.advance(20000);
    assert.equal(page.events(CLEARED).length, 1);
  });

  await t.test('on a login host nothing is sent', () => {
    const page = makePage({ href: 'https://passport.jd.com/new/login.aspx' });
    page.selectors['#captcha_modal'] = slider();
    page.advance(2000);
    delete page.selectors['#captcha_modal'];
    page.advance(10000);
    assert.equal(page.events(CLEARED).length, 0);
  });

  await t.test('hidden elements never count; the detail of the first visible one', () => {
    const page = makePage();
    page.selectors['#baxia-dialog'] = new FakeElement({ style: { display: 'none', visibility: 'visible', opacity: '1' } });
    page.selectors['#captcha_modal'] = new FakeElement({ attrs: { 'aria-hidden': 'true' } });
    page.selectors['.JDJRV-slide'] = new FakeElement({ hidden: true });
    page.selectors['.JDJRV-bigimg'] = new FakeElement({ box: { x: 0, y: 0, width: 0, height: 10 } });
    page.selectors["iframe[src*='captcha']"] = new FakeElement({ style: { display: 'block', visibility: 'hidden', opacity: '1' } });
    page.selectors["iframe[id*='captcha']"] = new FakeElement({ style: { display: 'block', visibility: 'visible', opacity: '0' } });
    const probe = page.window.__qmPriceProbe;
    assert.equal(probe.detectCaptcha(), false);
    page.selectors['#nc_1_wrapper'] = new FakeElement({ box: { x: 1.4, y: 2.6, width: 300.5, height: 40 },
      text: ' ' + '验'.repeat(70) });
    assert.deepEqual(plain(probe.captchaDetail()), { selector: '#nc_1_wrapper', rect: { x: 1, y: 3, w: 301, h: 40 },
      display: 'block', visibility: 'visible', opacity: '1', hiddenAttr: false, ariaHidden: false,
      offsetParentNull: false, text: '验'.repeat(60) });
    page.advance(9000);
    const [snap] = page.events(SNAPSHOT);
    assert.equal(snap.captchaDetected, true);
    assert.equal(snap.captchaDetail.selector, '#nc_1_wrapper');
  });
});

test('deep check', async (t) => {
  const deepTask = (stage) => JSON.stringify({ patrolId: 'deep-1', mode: 'deep', stage, skuId: '42' });

  await t.test('stage 1 without a checkout button fails at once', () => {
    const page = makePage({ name: deepTask(1) });
    page.advance(5999);
    assert.equal(page.events(SNAPSHOT).length, 0);
    page.advance(1);
    assert.deepEqual(page.events(SNAPSHOT), [{ platform: 'jd', patrolId: 'deep-1', mode: 'deep', stage: 1,
      source: 'dom', loginOk: true, captchaDetected: false, pageUrl: 'http://127.0.0.1:8123/cart.html',
      capturedAt: page.clock.now, items: [], deepError: '未找到「去结算」入口', isTop: true }]);
    page.advance(60000);
    assert.equal(page.events(SNAPSHOT).length, 1, 'no patrol snapshot on a deep page');
  });

  await t.test('stage 1 clicks the button of the task item and hands stage 2 on', () => {
    const page = makePage({ name: deepTask(1) });
    const body = page.document.body;
    const holder = new FakeElement({ attrs: { 'data-sku': '41,42' } });
    holder.parentElement = body;
    const buttons = [new FakeElement({ text: ' 去结算 ' }), new FakeElement({ text: '去结算' }), new FakeElement({ text: '去结算' })];
    buttons[0].parentElement = body;
    buttons[1].parentElement = holder;
    buttons[2].parentElement = body;
    page.selectors['a, button'] = [new FakeElement({ text: '去结算(3)' })].concat(buttons);
    page.advance(6000);
    assert.deepEqual(buttons.map((b) => b.clicked), [0, 1, 0]);
    assert.deepEqual(JSON.parse(page.window.name), { patrolId: 'deep-1', mode: 'deep', stage: 2, skuId: '42' });
    assert.equal(page.events(SNAPSHOT).length, 0);
  });

  await t.test('stage 2 reads the checkout total', async () => {
    const page = makePage({ name: deepTask(2) });
    page.fetchAnswers.set('http://127.0.0.1:8123/trade/info', JSON.stringify({ totalPayable: '1,304.00',
      items: [{ skuId: '42', price: '1,299.00' }], coupons: ['券 5'] }));
    page.window.fetch('http://127.0.0.1:8123/trade/info');
    await page.settle();
    page.advance(3000);
    const [snap] = page.events(SNAPSHOT);
    assert.deepEqual(snap, { platform: 'jd', patrolId: 'deep-1', mode: 'deep', stage: 2, source: 'api',
      loginOk: true, captchaDetected: false, pageUrl: 'http://127.0.0.1:8123/cart.html', capturedAt: page.clock.now,
      items: [{ skuId: '42', title: '', priceCents: 129900 }], payableTotalCents: 130400, promotions: ['券 5'],
      isTop: true });
  });

  await t.test('stage 2 falls back on the displayed total, thousands separator included', () => {
    const page = makePage({ name: deepTask(2) });
    page.selectors["[class*='pay'], [class*='total'], li, span, div"] = [new FakeElement({ text: '合计' }),
      new FakeElement({ text: ' 应付总额：¥1,299.00 ' })];
    page.advance(3000);
    const [snap] = page.events(SNAPSHOT);
    assert.equal(snap.payableTotalCents, 129900);
    assert.deepEqual(snap.items, [{ skuId: '42', title: '', priceCents: 129900 }]);
  });

  await t.test('stage 2 without anything found', () => {
    const page = makePage({ name: JSON.stringify({ patrolId: 'deep-2', mode: 'deep', stage: 2 }) });
    page.advance(3000);
    const [snap] = page.events(SNAPSHOT);
    assert.deepEqual([snap.payableTotalCents, snap.items, snap.promotions], [null, [], []]);
  });
});

test('DOM fallback', () => {
  const page = makePage({ name: '{"patrolId":"d","mode":"patrol"}' });
  const price = (text) => ({ ".p-price i, .p-price, [class*='price']": new FakeElement({ text }) });
  const box = (attrs, children, text = '') => new FakeElement({ attrs, children, text });
  const link = (href) => ({ "a[href*='sku='], a[href*='/item/'], a[href*='product'], a[href*='item.htm']":
    new FakeElement({ attrs: { href } }) });
  page.selectors[".item-item, .goods-item, [class*='cart-item'], li.sku, .J_goods_list .gl-item"] = [
    box({ 'data-sku': ' 1001 ' }, Object.assign(price(' ¥1,299.00 '), {
      '.p-name a, .p-name, [class*=\'title\'] a, a[title]': new FakeElement({ attrs: { title: ' 标题 ' }, text: 'x' }),
      img: new FakeElement({ attrs: { 'data-lazyload': 'jfs/t/1.jpg' } }),
    }), '付定金 100'),
    box({ 'data-sku': '1001' }, price('5')),
    box({}, Object.assign(price('2'), link('https://item.taobao.com/item.htm?id=123456&x=1'))),
    box({}, Object.assign(price('3'), link('https://item.taobao.com/item.htm?id=12345'))),
    box({}, Object.assign(price('4'), link('//item.jd.com/item/77.html'))),
    box({}, Object.assign(price('6'), link('/1234567.html'))),
    box({ skuid: '9' }, price('免费')),
    box({ skuid: '10' }, {}),
  ];
  page.advance(9000);
  const [snap] = page.events(SNAPSHOT);
  assert.equal(snap.source, 'dom');
  assert.deepEqual(snap.items, [
    { skuId: '1001', title: '标题', priceCents: 129900, presaleSuspect: true,
      imageUrl: 'https://img10.360buyimg.com/n1/s200x200_jfs/t/1.jpg' },
    { skuId: '123456', title: '', priceCents: 200, presaleSuspect: false },
    { skuId: '77', title: '', priceCents: 400, presaleSuspect: false },
    { skuId: '1234567', title: '', priceCents: 600, presaleSuspect: false },
  ]);
});
