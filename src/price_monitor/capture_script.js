// Capture script of the shop session windows: runs at document start of every page load in the top
// frame, reports the page, keeps the cart-like JSON answers the page loads, and after its waiting scheme
// sends one snapshot of the cart (items in integer cents) to the native side. Under Node (no window) it
// only exports its pure functions, for the tests.
(function () {
  'use strict';

  var SNAPSHOT_CHANNEL = 'price-monitor://snapshot';
  var PAGE_CHANNEL = 'price-monitor://page';
  var CAPTCHA_CLEARED_CHANNEL = 'price-monitor://captcha-cleared';
  var EMIT_COMMAND = 'plugin:event|emit';

  var MAX_CAPTURED = 20;
  var PATROL_SEND_MS = 9000;
  var PATROL_DEADLINE_MS = 50000;
  var PATROL_TICK_MS = 1000;
  var SCROLL_BACK_PX = 480;
  var SCROLL_BOTTOM_SLACK_PX = 4;
  var CAPTCHA_TICK_MS = 2000;
  var CAPTCHA_MISSES = 2;
  var JSONP_POLL_MS = 100;
  var JSONP_POLL_TRIES = 300;
  var MARKER_VALUE_MAX_LEN = 12;
  var DEEP_STAGE1_DELAY_MS = 6000;
  var DEEP_STAGE2_DELAY_MS = 3000;
  var DOM_ITEMS_MAX = 60;
  var TITLE_MAX = 120;
  var PRICE_DES_MAX = 40;
  var PROMOTIONS_MAX = 12;
  var PROMOTION_MAX = 80;
  var CAPTCHA_TEXT_MAX = 60;
  var SUCCESS_SCAN_MAX = 4000;
  var SAMPLE_MAX = 150000;
  var URL_LIST_MAX = 30;
  var OUTLINE_ELEMENT_MAX = 900;
  var OUTLINE_MAX = 12000;
  var FRAMES_MAX = 10;

  var TB_DOMAINS = ['taobao.com', 'tmall.com'];
  var JD_DOMAIN = 'jd.com';
  var PLATFORM_HOSTS = { tb: TB_DOMAINS, jd: [JD_DOMAIN] };
  var LOOPBACK = '127.0.0.1';
  var JD_IMAGE_PREFIX = 'https://img10.360buyimg.com/n1/s200x200_';

  var BASE_KEYS = {
    sku: ['skuid', 'sku', 'sku_id', 'skuId', 'itemid', 'item_id', 'itemId', 'wareid', 'wareId', 'num_iid'],
    price: ['price', 'p', 'jprice', 'sellingprice', 'sellingPrice', 'jdprice', 'jdPrice', 'saleprice', 'salePrice',
      'realprice', 'realPrice'],
    coupon: ['aftercouponprice', 'afterCouponPrice', 'couponprice', 'couponPrice', 'quanhou', 'quanhoujia',
      'couponAfterPrice'],
    priceShow: ['priceShow', 'priceshow'],
    priceDes: ['priceDes', 'pricedes'],
    title: ['name', 'title', 'skuname', 'skuName', 'itemname', 'itemName', 'warename', 'wareName'],
    image: ['imageurl', 'imageUrl', 'imgurl', 'imgUrl', 'pic', 'img', 'imagepath', 'imagePath'],
    total: ['payable', 'payablePrice', 'shouldpay', 'shouldPay', 'totalpayable', 'totalPayable', 'totalfee',
      'totalFee', 'orderprice', 'orderPrice', 'payamount', 'payAmount']
  };
  // JD's capitalised keys come last, so the older keys keep precedence and Taobao nodes never use them.
  var JD_EXTRA_KEYS = {
    sku: ['Id'], price: ['Price'], priceShow: ['PriceShow'], title: ['Name'], image: ['ImgUrl', 'ImageUrlRN']
  };
  var LINE_AMOUNT_EXTRA_KEYS = ['payable', 'payPrice', 'actualprice', 'actualPrice'];

  var PRESALE_KEY_MARKERS = ['presale', 'deposit', 'earnest'];
  var PRESALE_TEXT_MARKERS = ['预售', '定金', '尾款'];
  var ORDER_PLACING_MARKERS = ['createorder', 'buildorder', 'submitorder', 'fillorder'];
  var CART_URL_MARKERS = ['functionid=', 'cart', 'trade', 'order', '/mtop.'];
  var PROMOTION_KEYWORDS = ['coupon', 'promotion', 'promotiondetail', 'gift'];
  var SUCCESS_TEXTS = ['登录成功', '验证成功', '验证通过', '已通过验证'];
  var CHECKOUT_TEXT = '去结算';
  var NO_CHECKOUT_ERROR = '未找到「去结算」入口';

  var CAPTCHA_SELECTORS = ['#captcha_modal', '.JDJRV-slide', '.JDJRV-bigimg', "iframe[src*='captcha']",
    "iframe[id*='captcha']", '.tcaptcha-transform', '#smallcaptcha', '#nc_1_wrapper', '#baxia-dialog',
    '#baxia-dialog-content', "iframe[src*='punish']", '#baxia-common-dialog'];
  var DOM_CONTAINERS = ".item-item, .goods-item, [class*='cart-item'], li.sku, .J_goods_list .gl-item";
  var DOM_ID_ATTRS = ['data-sku', 'skuid', 'data-sku-id', 'itemid', 'data-itemid'];
  var DOM_LINKS = "a[href*='sku='], a[href*='/item/'], a[href*='product'], a[href*='item.htm']";
  var DOM_PRICE = ".p-price i, .p-price, [class*='price']";
  var DOM_TITLE = ".p-name a, .p-name, [class*='title'] a, a[title]";
  var DOM_TOTAL = "[class*='pay'], [class*='total'], li, span, div";
  var OUTLINE_SELECTORS = ["[class*='cart-item']", "[class*='item']", "[class*='price']", "a[href*='item.htm?id=']",
    'li,div[class]'];

  var hasOwn = Object.prototype.hasOwnProperty;
  // Taken before any page script runs: a page that replaces JSON later does not change what is read or sent.
  var parseJson = JSON.parse;
  var toJson = JSON.stringify;

  // ---- pure functions ------------------------------------------------------------------------

  function platformOf(hostname) {
    var h = String(hostname || '').toLowerCase();
    for (var i = 0; i < TB_DOMAINS.length; i++) if (h.indexOf(TB_DOMAINS[i]) >= 0) return 'tb';
    return 'jd';
  }

  function buildKeys(platform) {
    var keys = {};
    Object.keys(BASE_KEYS).forEach(function (name) {
      keys[name] = BASE_KEYS[name].slice();
      if (platform === 'jd' && JD_EXTRA_KEYS[name]) keys[name] = keys[name].concat(JD_EXTRA_KEYS[name]);
    });
    keys.lineAmount = keys.price.concat(LINE_AMOUNT_EXTRA_KEYS);
    return keys;
  }

  function isObject(v) {
    return v !== null && typeof v === 'object';
  }

  // The value of the first key of `keys` that the node has with a value other than undefined, null and "".
  function pick(node, keys) {
    for (var i = 0; i < keys.length; i++) {
      if (!hasOwn.call(node, keys[i])) continue;
      var v = node[keys[i]];
      if (v !== undefined && v !== null && v !== '') return v;
    }
    return undefined;
  }

  // Lone surrogates would make the JSON text that the native side reads invalid UTF-8.
  function wellFormed(s) {
    return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
  }

  // The first `n` characters, never ending inside a surrogate pair.
  function cut(s, n) {
    s = String(s);
    if (s.length <= n) return s;
    var end = n;
    var c = s.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end -= 1;
    return s.slice(0, end);
  }

  function trimCut(s, n) {
    return cut(String(s).trim(), n);
  }

  // round(value × 100) from the exact decimal digits, halves towards +infinity (so -0.125 gives -12).
  function decimalToCents(negative, whole, fraction) {
    var digits = (fraction || '') + '00';
    var magnitude = Number(whole) * 100 + Number(digits.slice(0, 2));
    var rest = digits.slice(2);
    var half = rest.charAt(0) === '5' && /^50*$/.test(rest);
    var above = rest.charAt(0) > '5' || (rest.charAt(0) === '5' && !half);
    if (!negative) return magnitude + (half || above ? 1 : 0);
    magnitude += above ? 1 : 0;
    return magnitude === 0 ? 0 : -magnitude;
  }

  // Yuan to integer cents: a finite number, or the first number of a text with its commas removed. Cents
  // beyond exact integers are no price: sent, they would make the native side refuse the whole snapshot.
  function toCentsYuan(v) {
    var cents;
    if (typeof v === 'number') {
      if (!isFinite(v)) return null;
      cents = Math.round(Number((v * 100).toPrecision(15)));
    } else if (typeof v === 'string') {
      var m = /(-?)(\d+)(?:\.(\d+))?/.exec(v.replace(/,/g, ''));
      if (!m) return null;
      cents = decimalToCents(m[1] === '-', m[2], m[3]);
    } else {
      return null;
    }
    if (!Number.isSafeInteger(cents)) return null;
    return cents === 0 ? 0 : cents;
  }

  function normSku(v) {
    if (typeof v === 'number') {
      if (!isFinite(v)) return null;
      var n = Math.round(v);
      return n === 0 ? null : String(n);
    }
    if (typeof v === 'string') {
      var s = v.trim();
      return s === '' || s === '0' ? null : s;
    }
    return null;
  }

  function normalizeImageUrl(v) {
    if (typeof v !== 'string') return null;
    var s = v.trim();
    if (s === '') return null;
    if (s.indexOf('jfs/') === 0) return JD_IMAGE_PREFIX + s;
    if (s.indexOf('//') === 0) return 'https:' + s;
    return s;
  }

  function keyMarksPresale(k) {
    var lower = String(k).toLowerCase();
    for (var i = 0; i < PRESALE_KEY_MARKERS.length; i++) if (lower.indexOf(PRESALE_KEY_MARKERS[i]) >= 0) return true;
    return false;
  }

  function textMarksPresale(v) {
    if (typeof v !== 'string' || v.length > MARKER_VALUE_MAX_LEN) return false;
    for (var i = 0; i < PRESALE_TEXT_MARKERS.length; i++) if (v.indexOf(PRESALE_TEXT_MARKERS[i]) >= 0) return true;
    return false;
  }

  function presaleValueEmpty(v) {
    if (v === null || v === undefined || v === false || v === 0) return true;
    if (typeof v === 'string') {
      var s = v.trim().toLowerCase();
      return s === '' || s === '0' || s === 'false' || s === 'no';
    }
    if (Array.isArray(v)) return v.length === 0;
    if (isObject(v)) return Object.keys(v).length === 0;
    return false;
  }

  // Titles often name a presale without the price being a deposit; presale keys sent with null or "0"
  // sit on ordinary items.
  function nodeSelfMarked(node, keys) {
    var own = Object.keys(node);
    for (var i = 0; i < own.length; i++) {
      var k = own[i];
      if (keys.title.indexOf(k) >= 0) continue;
      var v = node[k];
      if (keyMarksPresale(k)) {
        if (!presaleValueEmpty(v)) return true;
      } else if (textMarksPresale(v)) {
        return true;
      }
    }
    return false;
  }

  // Depth-first walk for items with prices; `presale` is set below a key that marks presale.
  function collectItems(node, out, presale, keys) {
    if (!isObject(node)) return;
    if (Array.isArray(node)) {
      for (var a = 0; a < node.length; a++) collectItems(node[a], out, presale, keys);
      return;
    }
    var id = normSku(pick(node, keys.sku));
    var raw = pick(node, keys.price);
    if (id !== null && raw !== undefined) {
      var cents = toCentsYuan(raw);
      if (cents !== null && cents > 0) {
        var item = { skuId: id, title: '', priceCents: cents, presaleSuspect: presale || nodeSelfMarked(node, keys) };
        var title = pick(node, keys.title);
        if (typeof title === 'string') item.title = trimCut(title, TITLE_MAX);
        var image = normalizeImageUrl(pick(node, keys.image));
        if (image) item.imageUrl = image;
        var coupon = pick(node, keys.coupon);
        if (coupon !== undefined) {
          var couponCents = toCentsYuan(coupon);
          if (couponCents !== null && couponCents > 0 && couponCents < cents) {
            item.couponPriceCents = couponCents;
            item.couponDesc = '页面券后价';
          }
        }
        // The displayed price wins over the coupon field: it is the price the page shows.
        var shown = pick(node, keys.priceShow);
        if (shown !== undefined) {
          var shownCents = toCentsYuan(shown);
          if (shownCents !== null && shownCents > 0 && shownCents < cents) {
            var des = pick(node, keys.priceDes);
            item.couponPriceCents = shownCents;
            item.couponDesc = typeof des === 'string' && des.trim() !== '' ? trimCut(des, PRICE_DES_MAX) : '到手价';
          }
        }
        out.push(item);
      }
    }
    var own = Object.keys(node);
    for (var i = 0; i < own.length; i++) collectItems(node[own[i]], out, presale || keyMarksPresale(own[i]), keys);
  }

  // First-seen order of ids; a clean candidate replaces a presale suspect, never the other way round.
  function dedupeItems(items) {
    var at = new Map();
    var out = [];
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      if (!at.has(item.skuId)) {
        at.set(item.skuId, out.length);
        out.push(item);
      } else {
        var j = at.get(item.skuId);
        if (out[j].presaleSuspect && !item.presaleSuspect) out[j] = item;
      }
    }
    return out;
  }

  function walkItems(value, keys) {
    var out = [];
    collectItems(value, out, false, keys);
    return dedupeItems(out);
  }

  function looksLikeCartApi(url, platform) {
    var u = String(url).toLowerCase();
    var marked = false;
    for (var i = 0; i < CART_URL_MARKERS.length; i++) if (u.indexOf(CART_URL_MARKERS[i]) >= 0) marked = true;
    if (!marked) return false;
    if (u.indexOf(LOOPBACK) >= 0) return true;
    var hosts = PLATFORM_HOSTS[platform] || [];
    for (var h = 0; h < hosts.length; h++) if (u.indexOf(hosts[h]) >= 0) return true;
    return false;
  }

  function isOrderPlacing(url) {
    var u = String(url).toLowerCase();
    for (var i = 0; i < ORDER_PLACING_MARKERS.length; i++) if (u.indexOf(ORDER_PLACING_MARKERS[i]) >= 0) return true;
    return false;
  }

  // Items of the kept responses in arrival order, order-placing calls skipped.
  function itemsFromCaptures(list, keys) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (!isObject(c) || isOrderPlacing(c.url)) continue;
      collectItems(c.data, out, false, keys);
    }
    return dedupeItems(out);
  }

  function totalPages(v) {
    if (!isObject(v)) return 0;
    if (!Array.isArray(v) && isObject(v.pagingResult) && typeof v.pagingResult.totalPageNum === 'number')
      return v.pagingResult.totalPageNum;
    var own = Object.keys(v);
    for (var i = 0; i < own.length; i++) {
      var r = totalPages(v[own[i]]);
      if (r > 0) return r;
    }
    return 0;
  }

  // {total, fetched}: the largest reported page total, and the distinct cart pages captured.
  function cartPageStats(list) {
    var total = 0;
    var pages = new Set();
    if (!Array.isArray(list)) list = [];
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (!isObject(c)) continue;
      var t = totalPages(c.data);
      if (t > total) total = t;
      var u = String(c.url).toLowerCase();
      if (u.indexOf('getcurrentcart') < 0) continue;
      var m = /curpageindex%22(?::|%3a)(\d+)/.exec(u);
      pages.add(m ? Number(m[1]) : 0);
    }
    return { total: total, fetched: pages.size };
  }

  // The payable total, the task item's line amount and the promotion texts of the checkout data.
  function tradeInfo(list, skuId, keys) {
    var info = { total: null, line: null, promotions: [] };
    var want = skuId === undefined || skuId === null ? null : normSku(typeof skuId === 'number' ? skuId : String(skuId));
    function addPromotion(v) {
      if (info.promotions.length >= PROMOTIONS_MAX) return;
      if (typeof v === 'string' && v.trim() !== '') info.promotions.push(trimCut(v, PROMOTION_MAX));
    }
    function walk(node) {
      if (!isObject(node)) return;
      if (Array.isArray(node)) {
        node.forEach(walk);
        return;
      }
      if (info.total === null) {
        var t = toCentsYuan(pick(node, keys.total));
        if (t !== null && t > 0) info.total = t;
      }
      if (want !== null && info.line === null && normSku(pick(node, keys.sku)) === want) {
        var l = toCentsYuan(pick(node, keys.lineAmount));
        if (l !== null && l > 0) info.line = l;
      }
      var own = Object.keys(node);
      PROMOTION_KEYWORDS.forEach(function (word) {
        own.forEach(function (k) {
          if (k.toLowerCase().indexOf(word) < 0) return;
          var v = node[k];
          if (Array.isArray(v)) v.forEach(addPromotion);
          else addPromotion(v);
        });
      });
      own.forEach(function (k) { walk(node[k]); });
    }
    for (var i = 0; i < list.length; i++) if (isObject(list[i])) walk(list[i].data);
    return info;
  }

  // The checkout page's displayed total: "应付总额：¥1,299.00" and the like.
  function totalFromText(text) {
    var s = String(text).trim();
    if (!/^(?:应付总额|实付款|应付金额)[:：\s]*¥?\d/.test(s)) return null;
    return toCentsYuan(s);
  }

  // The JSON text of the response whose URL looks most like cart data, longest first.
  function pickSample(list) {
    var tiers = [
      function (u) { return u.indexOf('currentcart') >= 0; },
      function (u) { return u.indexOf('query.bag') >= 0 || u.indexOf('querybag') >= 0; },
      function (u) { return u.indexOf('cart') >= 0 && u.indexOf('currentcart') < 0; },
      function (u) { return u.indexOf('/mtop.') >= 0; },
      function () { return true; }
    ];
    var texts = [];
    for (var i = 0; i < list.length; i++) {
      var text;
      try {
        text = toJson(list[i].data);
      } catch (e) {
        continue;
      }
      if (typeof text !== 'string' || text === '') continue;
      texts.push({ url: String(list[i].url).toLowerCase(), text: text });
    }
    for (var t = 0; t < tiers.length; t++) {
      var best = null;
      for (var j = 0; j < texts.length; j++)
        if (tiers[t](texts[j].url) && (best === null || texts[j].text.length > best.length)) best = texts[j].text;
      if (best !== null) return best;
    }
    return null;
  }

  function urlList(list) {
    var out = [];
    for (var i = 0; i < list.length && out.length < URL_LIST_MAX; i++)
      out.push('t=' + (list[i].at === undefined || list[i].at === null ? '?' : list[i].at) + ' ' + String(list[i].url));
    return out;
  }

  // "host/path" of a frame address, never its query, credentials or port.
  function frameEntry(src, base) {
    try {
      var u = new URL(src, base);
      if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return null;
      return u.hostname + u.pathname;
    } catch (e) {
      return null;
    }
  }

  function isLoginHost(hostname) {
    var h = String(hostname || '');
    if (h.indexOf('passport.') === 0 || h.indexOf('login.') === 0) return true;
    var rest = h.slice(1);
    return rest.indexOf('login.') >= 0 && rest.indexOf(JD_DOMAIN) >= 0;
  }

  function readTask(name) {
    try {
      var t = parseJson(name ? String(name) : '{}');
      return isObject(t) && !Array.isArray(t) ? t : {};
    } catch (e) {
      return {};
    }
  }

  function cleanStrings(v) {
    if (typeof v === 'string') return wellFormed(v);
    if (Array.isArray(v)) return v.map(cleanStrings);
    if (isObject(v)) {
      var out = {};
      Object.keys(v).forEach(function (k) { out[wellFormed(k)] = cleanStrings(v[k]); });
      return out;
    }
    return v;
  }

  var pure = {
    platformOf: platformOf, buildKeys: buildKeys, pick: pick, cut: cut, wellFormed: wellFormed,
    toCentsYuan: toCentsYuan, normSku: normSku, normalizeImageUrl: normalizeImageUrl,
    keyMarksPresale: keyMarksPresale, textMarksPresale: textMarksPresale, presaleValueEmpty: presaleValueEmpty,
    nodeSelfMarked: nodeSelfMarked, walkItems: walkItems, dedupeItems: dedupeItems,
    looksLikeCartApi: looksLikeCartApi, itemsFromCaptures: itemsFromCaptures, cartPageStats: cartPageStats,
    tradeInfo: tradeInfo, totalFromText: totalFromText, pickSample: pickSample, urlList: urlList,
    frameEntry: frameEntry, isLoginHost: isLoginHost, readTask: readTask, cleanStrings: cleanStrings,
    CAPTCHA_SELECTORS: CAPTCHA_SELECTORS
  };
  if (typeof window === 'undefined') {
    if (typeof module === 'object' && module !== null && module.exports) module.exports = pure;
    return;
  }

  // ---- the page ------------------------------------------------------------------------------

  // A sub-frame cannot see the task and would send an empty snapshot: nothing runs there.
  var top = false;
  try {
    top = window.top === window;
  } catch (e) {
    top = false;
  }
  if (!top) return;

  var PLATFORM = platformOf(location.hostname);
  var KEYS = buildKeys(PLATFORM);
  var task = readTask(window.name);
  var captured = [];
  var seenSkus = new Set();
  var sent = false;
  var captchaSeen = false;
  var captchaMisses = 0;
  var now = Date.now.bind(Date);
  var setIntervalSaved = window.setInterval.bind(window);
  var clearIntervalSaved = window.clearInterval.bind(window);
  var setTimeoutSaved = window.setTimeout.bind(window);

  // The bridge is defined before this script runs; later page scripts cannot replace it (it is frozen).
  var bridge = null;
  try {
    bridge = window.__QUILLMERE__ || null;
  } catch (e) {
    bridge = null;
  }

  function taskPatrolId() {
    return typeof task.patrolId === 'string' ? task.patrolId : null;
  }

  function taskMode() {
    return typeof task.mode === 'string' && task.mode !== '' ? task.mode : null;
  }

  function isDeepTask() {
    return task.mode === 'deep';
  }

  function send(event, payload) {
    try {
      if (!bridge) bridge = window.__QUILLMERE__ || null;
      if (!bridge || typeof bridge.invoke !== 'function') return false;
      payload.isTop = true;
      var pending = bridge.invoke(EMIT_COMMAND, { event: event, payload: cleanStrings(payload) });
      if (pending && typeof pending.then === 'function') pending.then(null, function () {});
      return true;
    } catch (e) {
      return false;
    }
  }

  function recordCapture(url, data) {
    if (captured.length >= MAX_CAPTURED) return;
    captured.push({ url: String(url), data: data, at: now() });
  }

  // ---- hooks -----------------------------------------------------------------------------------

  function hookFetch() {
    var saved = window.fetch;
    if (typeof saved !== 'function') return;
    window.fetch = function (input) {
      var promise = saved.apply(this, arguments);
      try {
        var url = isObject(input) && 'url' in input ? input.url : input;
        url = String(url);
        if (looksLikeCartApi(url, PLATFORM) && promise && typeof promise.then === 'function') {
          promise.then(function (response) {
            return response.clone().text();
          }).then(function (text) {
            recordCapture(url, parseJson(text));
          }).then(null, function () {});
        }
      } catch (e) {
        // the page's call goes on unchanged
      }
      return promise;
    };
  }

  function hookXhr() {
    var proto = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
    if (!proto || typeof proto.open !== 'function') return;
    var saved = proto.open;
    proto.open = function (method, url) {
      try {
        var u = String(url);
        if (looksLikeCartApi(u, PLATFORM)) {
          var xhr = this;
          xhr.addEventListener('load', function () {
            try {
              recordCapture(u, parseJson(xhr.responseText));
            } catch (e) {
              // not JSON: not kept
            }
          });
        }
      } catch (e) {
        // the page's call goes on unchanged
      }
      return saved.apply(this, arguments);
    };
  }

  function jsonpCallbackName(src) {
    var name = null;
    try {
      name = new URL(src, location.href).searchParams.get('callback');
    } catch (e) {
      var m = /[?&]callback=([^&#]*)/.exec(src);
      if (m) {
        try {
          name = decodeURIComponent(m[1].replace(/\+/g, ' '));
        } catch (e2) {
          name = null;
        }
      }
    }
    return name !== null && /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) ? name : null;
  }

  // Taobao's cart data arrives cross-origin through JSONP, unseen by the other two hooks.
  function watchJsonp(src) {
    if (src.indexOf('callback=') < 0) return;
    var name = jsonpCallbackName(src);
    if (name === null) return;
    var tries = 0;
    var timer = null;
    function attempt() {
      var fn;
      try {
        fn = window[name];
      } catch (e) {
        fn = undefined;
      }
      if (typeof fn === 'function' && !fn.__qmJsonp) {
        var wrapper = function () {
          try {
            recordCapture(src, arguments[0]);
          } catch (e) {
            // kept or not, the page's callback runs
          }
          return fn.apply(this, arguments);
        };
        wrapper.__qmJsonp = true;
        try {
          window[name] = wrapper;
        } catch (e) {
          // a read-only global: left alone
        }
        return true;
      }
      return false;
    }
    if (attempt()) return;
    timer = setIntervalSaved(function () {
      tries += 1;
      if (tries > JSONP_POLL_TRIES || attempt()) clearIntervalSaved(timer);
    }, JSONP_POLL_MS);
  }

  function hookJsonp() {
    var Script = window.HTMLScriptElement;
    if (!Script) return;
    var desc = Object.getOwnPropertyDescriptor(Script.prototype, 'src');
    if (!desc || typeof desc.set !== 'function' || !desc.configurable) return;
    Object.defineProperty(Script.prototype, 'src', {
      get: desc.get,
      set: function (value) {
        try {
          watchJsonp(String(value));
        } catch (e) {
          // the script loads as the page asked
        }
        return desc.set.call(this, value);
      },
      enumerable: desc.enumerable,
      configurable: desc.configurable
    });
  }

  // ---- judgements ------------------------------------------------------------------------------

  function detectLoginOk() {
    return !isLoginHost(location.hostname);
  }

  function isElementVisible(el) {
    try {
      if (el.hidden === true) return false;
    } catch (e) { /* skipped */ }
    try {
      if (el.getAttribute('aria-hidden') === 'true') return false;
    } catch (e) { /* skipped */ }
    try {
      var style = window.getComputedStyle(el);
      if (style && (style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0')) return false;
    } catch (e) { /* skipped */ }
    try {
      var body = document.body && document.body.getBoundingClientRect();
      if (body && body.width > 0 && body.height > 0) {
        var box = el.getBoundingClientRect();
        if (!(box.width > 0) || !(box.height > 0)) return false;
      }
    } catch (e) { /* skipped */ }
    return true;
  }

  function firstVisibleCaptcha() {
    for (var i = 0; i < CAPTCHA_SELECTORS.length; i++) {
      var el = null;
      try {
        el = document.querySelector(CAPTCHA_SELECTORS[i]);
      } catch (e) {
        el = null;
      }
      if (el && isElementVisible(el)) return { selector: CAPTCHA_SELECTORS[i], el: el };
    }
    return null;
  }

  function detectCaptcha() {
    return firstVisibleCaptcha() !== null;
  }

  function firstCaptchaMatch() {
    var match = firstVisibleCaptcha();
    if (!match) return null;
    var el = match.el;
    var detail = { selector: match.selector, rect: null, display: '', visibility: '', opacity: '', hiddenAttr: false,
      ariaHidden: false, offsetParentNull: false, text: '' };
    try {
      var r = el.getBoundingClientRect();
      detail.rect = { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    } catch (e) { /* null */ }
    try {
      var style = window.getComputedStyle(el);
      detail.display = String(style.display || '');
      detail.visibility = String(style.visibility || '');
      detail.opacity = String(style.opacity || '');
    } catch (e) { /* empty texts */ }
    try { detail.hiddenAttr = el.hidden === true; } catch (e) { /* false */ }
    try { detail.ariaHidden = el.getAttribute('aria-hidden') === 'true'; } catch (e) { /* false */ }
    try { detail.offsetParentNull = el.offsetParent === null; } catch (e) { /* false */ }
    try { detail.text = trimCut(el.textContent || '', CAPTCHA_TEXT_MAX); } catch (e) { /* empty */ }
    return detail;
  }

  function detectAuthSuccessHint() {
    try {
      var text = document.body ? String(document.body.innerText || '').slice(0, SUCCESS_SCAN_MAX) : '';
      for (var i = 0; i < SUCCESS_TEXTS.length; i++) if (text.indexOf(SUCCESS_TEXTS[i]) >= 0) return true;
    } catch (e) { /* no hint */ }
    return false;
  }

  // ---- extraction ------------------------------------------------------------------------------

  function collectFromApi() {
    var items = itemsFromCaptures(captured, KEYS);
    seenSkus = new Set();
    items.forEach(function (item) { seenSkus.add(item.skuId); });
    return items;
  }

  function idFromLink(link) {
    var href = link.getAttribute('href') || '';
    var m = /[?&]id=(\d+)(?:[&#]|$)/.exec(href);
    if (m && m[1].length >= 6) return m[1];
    m = /[?&]sku=(\d+)/.exec(href);
    if (m) return m[1];
    m = /\/item\/(\d+)/.exec(href);
    if (m) return m[1];
    m = /^\/?(\d{6,})/.exec(href);
    if (m) return m[1];
    return null;
  }

  function extractDomItems() {
    var out = [];
    var containers = document.querySelectorAll(DOM_CONTAINERS);
    for (var i = 0; i < containers.length && out.length < DOM_ITEMS_MAX; i++) {
      try {
        var box = containers[i];
        var id = null;
        for (var a = 0; a < DOM_ID_ATTRS.length && !id; a++) {
          var value = box.getAttribute(DOM_ID_ATTRS[a]);
          if (value) id = value;
        }
        if (!id) {
          var link = box.querySelector(DOM_LINKS);
          if (link) id = idFromLink(link);
        }
        if (!id) continue;
        id = String(id).trim();
        if (id === '') continue;
        var priceEl = box.querySelector(DOM_PRICE);
        if (!priceEl) continue;
        var cents = toCentsYuan(String(priceEl.textContent || '').trim());
        if (cents === null || cents <= 0) continue;
        var titleEl = box.querySelector(DOM_TITLE);
        var title = '';
        if (titleEl) title = trimCut(titleEl.getAttribute('title') || titleEl.textContent || '', TITLE_MAX);
        if (seenSkus.has(id)) continue;
        seenSkus.add(id);
        var item = { skuId: id, title: title, priceCents: cents,
          presaleSuspect: String(box.textContent || '').indexOf('定金') >= 0 };
        var img = box.querySelector('img');
        if (img) {
          var image = normalizeImageUrl(img.getAttribute('src') || img.getAttribute('data-lazyload'));
          if (image) item.imageUrl = image;
        }
        out.push(item);
      } catch (e) {
        // a broken container is skipped
      }
    }
    return out;
  }

  function iframesHeaderPart() {
    var entries = [];
    try {
      var frames = document.querySelectorAll('iframe, frame');
      for (var i = 0; i < frames.length && entries.length < FRAMES_MAX; i++) {
        var src = frames[i].getAttribute('src');
        if (!src) continue;
        var entry = frameEntry(src, location.href);
        if (entry) entries.push(entry);
      }
    } catch (e) { /* what was found */ }
    return ' iframes=[' + entries.join(',') + ']';
  }

  function domOutline() {
    try {
      var head = '[dom-outline] url=' + location.href + ' readyState=' + document.readyState + ' capturedAt=' + now();
      try {
        var nav = window.performance && performance.getEntriesByType && performance.getEntriesByType('navigation')[0];
        if (nav) head += ' dclEnd=' + Math.round(nav.domContentLoadedEventEnd) + ' loadEnd=' + Math.round(nav.loadEventEnd);
      } catch (e) { /* no timing */ }
      var lines = [head + iframesHeaderPart()];
      OUTLINE_SELECTORS.forEach(function (sel) {
        var found = document.querySelectorAll(sel);
        lines.push('<sel "' + sel + '"> count=' + found.length);
        if (found.length > 0) lines.push(cut(String(found[0].outerHTML).replace(/\s+/g, ' '), OUTLINE_ELEMENT_MAX));
      });
      return cut(lines.join('\n'), OUTLINE_MAX);
    } catch (e) {
      return '[dom-outline] 采样失败: ' + (e && e.message);
    }
  }

  function buildDebugRaw() {
    var sample = null;
    try {
      sample = pickSample(captured);
    } catch (e) {
      sample = null;
    }
    if (sample === null) return domOutline();
    var detail = null;
    try {
      detail = firstCaptchaMatch();
    } catch (e) {
      detail = null;
    }
    var header = '[collector] patrolId=' + (taskPatrolId() === null ? 'null' : taskPatrolId()) +
      ' mode=' + (taskMode() === null ? '?' : taskMode()) + ' href=' + location.href +
      ' readyState=' + document.readyState + ' captured=' + captured.length + ' at=' + now() +
      ' captcha=' + toJson(detail) + iframesHeaderPart();
    return header + '\n' + cut(sample, SAMPLE_MAX);
  }

  // ---- sending -------------------------------------------------------------------------------

  function baseState() {
    var state = { loginOk: false, captchaDetected: false };
    try { state.loginOk = detectLoginOk(); } catch (e) { /* false */ }
    try { state.captchaDetected = detectCaptcha(); } catch (e) { /* false */ }
    return state;
  }

  function sendSnapshot(force, patrolId) {
    if (!force && sent) return false;
    sent = true;
    var items = [];
    var source = 'api';
    try {
      items = collectFromApi();
    } catch (e) {
      items = [];
    }
    if (items.length === 0) {
      source = 'dom';
      try {
        items = extractDomItems();
      } catch (e) {
        items = [];
      }
    }
    var state = baseState();
    var detail = null;
    try { detail = firstCaptchaMatch(); } catch (e) { /* null */ }
    var raw = buildDebugRaw();
    var stats = cartPageStats(captured);
    var id = typeof patrolId === 'string' ? patrolId : taskPatrolId();
    var stage = typeof task.stage === 'number' && Math.floor(task.stage) === task.stage &&
      Math.abs(task.stage) <= 2147483647 ? task.stage : 1;
    return send(SNAPSHOT_CHANNEL, {
      platform: PLATFORM,
      patrolId: id,
      mode: taskMode() === null ? 'patrol' : taskMode(),
      stage: stage,
      source: source,
      loginOk: state.loginOk,
      captchaDetected: state.captchaDetected,
      captchaDetail: detail,
      pageUrl: location.href,
      capturedAt: now(),
      items: items,
      pageTotal: Math.max(0, Math.min(4294967295, Math.floor(stats.total))),
      pageFetched: stats.fetched,
      rawSample: raw,
      rawUrls: urlList(captured)
    });
  }

  function scrollStep() {
    var el = document.scrollingElement || document.body;
    if (!el) return;
    var bottom = Math.max(0, el.scrollHeight - el.clientHeight);
    if (el.scrollTop >= bottom - SCROLL_BOTTOM_SLACK_PX) el.scrollTop = Math.max(0, bottom - SCROLL_BACK_PX);
    else el.scrollTop = bottom;
  }

  function patrolSchedule() {
    var started = now();
    var timer = setIntervalSaved(function () {
      try { scrollStep(); } catch (e) { /* no scrolling */ }
      var stats = { total: 0, fetched: 0 };
      try { stats = cartPageStats(captured); } catch (e) { /* unknown */ }
      var elapsed = now() - started;
      var complete = stats.total === 0 || stats.fetched >= stats.total;
      if (elapsed >= PATROL_DEADLINE_MS || (elapsed >= PATROL_SEND_MS && complete)) {
        clearIntervalSaved(timer);
        try { sendSnapshot(false); } catch (e) { /* the native side times out */ }
      }
    }, PATROL_TICK_MS);
  }

  function checkoutCandidates() {
    var out = [];
    var all = document.querySelectorAll('a, button');
    for (var i = 0; i < all.length; i++) if (String(all[i].textContent || '').trim() === CHECKOUT_TEXT) out.push(all[i]);
    return out;
  }

  function holdsSku(el, skuId) {
    for (var node = el; node && node !== document.body && node.nodeType === 1; node = node.parentElement) {
      var sku = node.getAttribute('data-sku');
      if (sku && sku.indexOf(skuId) >= 0) return true;
    }
    return false;
  }

  function deepStage1() {
    var candidates = checkoutCandidates();
    var state = baseState();
    if (candidates.length === 0) {
      sent = true;
      send(SNAPSHOT_CHANNEL, {
        platform: PLATFORM, patrolId: taskPatrolId(), mode: 'deep', stage: 1, source: 'dom',
        loginOk: state.loginOk, captchaDetected: state.captchaDetected, pageUrl: location.href,
        capturedAt: now(), items: [], deepError: NO_CHECKOUT_ERROR
      });
      return;
    }
    var choice = candidates[0];
    var skuId = task.skuId === undefined || task.skuId === null ? '' : String(task.skuId);
    if (skuId !== '') candidates.forEach(function (c) { if (holdsSku(c, skuId)) choice = c; });
    choice.click();
    window.name = toJson({ patrolId: task.patrolId, mode: 'deep', stage: 2, skuId: task.skuId });
  }

  function deepStage2() {
    if (sent) return;
    sent = true;
    var info = { total: null, line: null, promotions: [] };
    try { info = tradeInfo(captured, task.skuId, KEYS); } catch (e) { /* nothing found */ }
    if (info.total === null) {
      try {
        var els = document.querySelectorAll(DOM_TOTAL);
        for (var i = 0; i < els.length; i++) {
          var t = totalFromText(els[i].textContent || '');
          if (t !== null) {
            info.total = t;
            break;
          }
        }
      } catch (e) { /* no total */ }
    }
    var items = [];
    if (task.skuId !== undefined && task.skuId !== null && String(task.skuId) !== '')
      items.push({ skuId: String(task.skuId), title: '', priceCents: info.line !== null ? info.line : (info.total !== null ? info.total : 0) });
    var state = baseState();
    send(SNAPSHOT_CHANNEL, {
      platform: PLATFORM, patrolId: taskPatrolId(), mode: 'deep', stage: 2, source: 'api',
      loginOk: state.loginOk, captchaDetected: state.captchaDetected, pageUrl: location.href,
      capturedAt: now(), items: items, payableTotalCents: info.total, promotions: info.promotions
    });
  }

  function schedule() {
    if (!isDeepTask()) {
      patrolSchedule();
    } else if (task.stage === 2) {
      setTimeoutSaved(function () { try { deepStage2(); } catch (e) { /* the native side times out */ } },
        DEEP_STAGE2_DELAY_MS);
    } else {
      setTimeoutSaved(function () { try { deepStage1(); } catch (e) { /* the native side times out */ } },
        DEEP_STAGE1_DELAY_MS);
    }
  }

  // A slider gone at two checks in a row on a logged-in page: the verification was done.
  function watchCaptcha() {
    setIntervalSaved(function () {
      try {
        if (detectCaptcha()) {
          captchaSeen = true;
          captchaMisses = 0;
        } else if (captchaSeen) {
          captchaMisses += 1;
          if (captchaMisses >= CAPTCHA_MISSES) {
            captchaSeen = false;
            captchaMisses = 0;
            if (detectLoginOk()) send(CAPTCHA_CLEARED_CHANNEL, { platform: PLATFORM, pageUrl: location.href });
          }
        }
      } catch (e) { /* next tick */ }
    }, CAPTCHA_TICK_MS);
  }

  function installProbe() {
    var probe = Object.freeze({
      detectCaptcha: function () { return detectCaptcha(); },
      detectLoginOk: function () { return detectLoginOk(); },
      detectAuthSuccessHint: function () { return detectAuthSuccessHint(); },
      collectNow: function (patrolId) { return sendSnapshot(true, typeof patrolId === 'string' ? patrolId : undefined); },
      walkItems: function (value) {
        seenSkus = new Set();
        return walkItems(value, KEYS);
      },
      pageStats: function (list) { return cartPageStats(list); },
      collectFromCaptures: function (list) {
        var saved = captured;
        captured = Array.isArray(list) ? list : [];
        try {
          return collectFromApi();
        } finally {
          captured = saved;
        }
      },
      captchaDetail: function () { return firstCaptchaMatch(); }
    });
    try {
      Object.defineProperty(window, '__qmPriceProbe', { value: probe, writable: false, enumerable: false,
        configurable: false });
    } catch (e) {
      // defined already in this document
    }
  }

  function boot() {
    send(PAGE_CHANNEL, { pageUrl: location.href, host: location.hostname, patrolId: taskPatrolId() });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', schedule, { once: true });
    else schedule();
  }

  try { hookFetch(); } catch (e) { /* no fetch capture */ }
  try { hookXhr(); } catch (e) { /* no XMLHttpRequest capture */ }
  try { hookJsonp(); } catch (e) { /* no JSONP capture */ }
  try { watchCaptcha(); } catch (e) { /* no verification watch */ }
  try { installProbe(); } catch (e) { /* no probe object */ }
  try { boot(); } catch (e) { /* the native side times out */ }
})();
