// A stand-in page for the capture script under Node: window, location, a small document, the bridge,
// fetch, XMLHttpRequest and script elements, all on a virtual clock that the tests advance by hand.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPT = fs.readFileSync(path.join(__dirname, '../../src/price_monitor/capture_script.js'), 'utf8');

// A fake element: attributes, text, children found by the exact selector text the script asks for.
class FakeElement {
  constructor({ attrs = {}, text = '', children = {}, box = { x: 0, y: 0, width: 100, height: 40 },
    style = { display: 'block', visibility: 'visible', opacity: '1' }, hidden = false, html = '' } = {}) {
    this.attrs = attrs;
    this.textContent = text;
    this.children = children;
    this.box = box;
    this.style = style;
    this.hidden = hidden;
    this.outerHTML = html;
    this.nodeType = 1;
    this.parentElement = null;
    this.offsetParent = {};
    this.clicked = 0;
  }
  getAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attrs, name) ? this.attrs[name] : null;
  }
  querySelector(selector) {
    return this.children[selector] || null;
  }
  getBoundingClientRect() {
    return this.box;
  }
  click() {
    this.clicked += 1;
  }
}

function makePage({ href = 'http://127.0.0.1:8123/cart.html', name = '', top = true, readyState = 'complete',
  bridge = true } = {}) {
  const clock = { now: 1_700_000_000_000 };
  const timers = new Map();
  let nextTimer = 1;
  const sent = [];
  const url = new URL(href);
  const selectors = {};  // document.querySelector(All) answers by exact selector text
  const fetchAnswers = new Map();
  const listeners = {};

  const document = {
    readyState,
    body: new FakeElement({ box: { x: 0, y: 0, width: 800, height: 600 } }),
    scrollingElement: { scrollTop: 0, scrollHeight: 3000, clientHeight: 600 },
    querySelector(sel) {
      const found = selectors[sel];
      return Array.isArray(found) ? found[0] || null : found || null;
    },
    querySelectorAll(sel) {
      const found = selectors[sel];
      return Array.isArray(found) ? found : found ? [found] : [];
    },
    addEventListener(type, fn) {
      (listeners[type] = listeners[type] || []).push(fn);
    },
  };
  document.body.innerText = '';

  class FakeXhr {
    constructor() {
      this.handlers = [];
      this.responseText = '';
    }
    open() {}
    addEventListener(type, fn) {
      if (type === 'load') this.handlers.push(fn);
    }
    answer(text) {
      this.responseText = text;
      this.handlers.forEach((fn) => fn());
    }
  }

  class FakeScript {
    constructor() {
      this.loaded = '';
    }
  }
  Object.defineProperty(FakeScript.prototype, 'src', {
    get() { return this.loaded; },
    set(v) { this.loaded = String(v); },
    configurable: true,
    enumerable: true,
  });

  const sandbox = {
    location: { href, hostname: url.hostname },
    document,
    name,
    console,
    URL,
    Promise,
    XMLHttpRequest: FakeXhr,
    HTMLScriptElement: FakeScript,
    performance: { getEntriesByType: () => [] },
    getComputedStyle: (el) => el.style || {},
    setInterval(fn, ms) {
      const id = nextTimer++;
      timers.set(id, { fn, ms, due: clock.now + ms, repeat: true });
      return id;
    },
    clearInterval(id) {
      timers.delete(id);
    },
    setTimeout(fn, ms) {
      const id = nextTimer++;
      timers.set(id, { fn, ms, due: clock.now + ms, repeat: false });
      return id;
    },
    fetch(input) {
      const u = typeof input === 'string' ? input : input.url;
      const body = fetchAnswers.has(u) ? fetchAnswers.get(u) : '{}';
      return Promise.resolve({ clone: () => ({ text: () => Promise.resolve(body) }) });
    },
  };
  sandbox.window = sandbox;
  if (top) {
    sandbox.top = sandbox;
  } else {
    // A cross-origin parent: reading it throws.
    Object.defineProperty(sandbox, 'top', { get() { throw new Error('SecurityError'); } });
  }
  if (bridge) {
    sandbox.__QUILLMERE__ = Object.freeze({
      invoke(cmd, args) {
        sent.push({ cmd, event: args.event, payload: JSON.parse(JSON.stringify(args.payload)) });
        return Promise.resolve(null);
      },
    });
  }
  const context = vm.createContext(sandbox);
  vm.runInContext(`Date.now = function () { return ${'__clock'}.now; };`, Object.assign(context, { __clock: clock }));
  vm.runInContext(SCRIPT, context, { filename: 'capture_script.js' });

  // Runs every timer due up to `ms` from now, in due order.
  function advance(ms) {
    const end = clock.now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of timers) if (t.due <= end && (next === null || t.due < next[1].due)) next = [id, t];
      if (next === null) break;
      const [id, t] = next;
      clock.now = t.due;
      if (t.repeat) t.due += t.ms;
      else timers.delete(id);
      t.fn();
    }
    clock.now = end;
  }

  return {
    window: sandbox,
    document,
    clock,
    sent,
    selectors,
    fetchAnswers,
    advance,
    fireDomReady() {
      document.readyState = 'interactive';
      (listeners.DOMContentLoaded || []).forEach((fn) => fn());
    },
    events(name) {
      return sent.filter((m) => m.event === name).map((m) => m.payload);
    },
    // Lets pending promise callbacks (the fetch hook's) run.
    settle() {
      return new Promise((resolve) => setImmediate(resolve));
    },
  };
}

module.exports = { makePage, FakeElement };
