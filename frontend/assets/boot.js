// Start-up of the main window: open the database under the native side's connection key, bring its schema
// up to date, then tell the native side piece by piece what is ready. Its database services start only
// after "migrations_settled", and its reminder and mail services wait briefly for our listeners before
// they send their first events.
// A classic deferred script of every window, run by the main one: it defines window.QuillmereBoot and nothing
// else global.
(function () {
  'use strict';

  const MIGRATIONS_DIR = '/migrations/';
  const LOG_SCOPE = 'boot';

  const STEPS = [
    ['key', '数据库连接'],
    ['load', '打开数据库'],
    ['migrate', '数据库迁移'],
    ['db-ready', '数据库就绪'],
    ['settled', '迁移收尾'],
    ['reminder', '提醒监听'],
    ['email', '新邮件监听'],
  ];

  const STATE_TEXT = {
    pending: '等待',
    running: '进行中',
    ok: '完成',
    failed: '失败',
    skipped: '跳过',
  };

  // Log lines go to the native log sink; a log that cannot be written must not stop the start.
  function logger(bridge) {
    return (level, message, fields) => {
      try {
        const args = { level, scope: LOG_SCOPE, message };
        if (fields !== undefined) args.fields = fields;
        Promise.resolve(bridge.invoke('log_write', args)).catch(() => {});
      } catch {
        // no log sink
      }
    };
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      return JSON.stringify(err);
    } catch {
      return String(err);
    }
  }

  // The page's own view of the start: one line per step, plus the latest service events.
  // data-state on each item and on the section lets tests read the progress without parsing texts.
  function statusView() {
    let root = document.getElementById('boot-status');
    if (!root) {
      root = document.createElement('section');
      root.id = 'boot-status';
      root.setAttribute('aria-live', 'polite');
      const heading = document.createElement('h2');
      heading.textContent = '启动状态';
      const list = document.createElement('ul');
      list.id = 'boot-status-steps';
      const events = document.createElement('p');
      events.id = 'boot-status-events';
      root.append(heading, list, events);
      (document.body || document.documentElement).append(root);
    }
    const list = root.querySelector('#boot-status-steps');
    const events = root.querySelector('#boot-status-events');
    list.replaceChildren();
    const items = new Map();
    for (const [id, label] of STEPS) {
      const li = document.createElement('li');
      li.dataset.step = id;
      const name = document.createElement('span');
      name.className = 'boot-step-label';
      name.textContent = label;
      const state = document.createElement('span');
      state.className = 'boot-step-state';
      const detail = document.createElement('span');
      detail.className = 'boot-step-detail';
      li.append(name, '：', state, ' ', detail);
      list.append(li);
      items.set(id, { li, state, detail });
    }
    const view = {
      set(id, state, detail = '') {
        const item = items.get(id);
        if (!item) return;
        item.li.dataset.state = state;
        item.state.textContent = STATE_TEXT[state] ?? state;
        item.detail.textContent = detail;
      },
      overall(state) {
        root.dataset.state = state;
      },
      event(text) {
        events.textContent = text;
      },
      skipPending(ids) {
        for (const id of ids) {
          const item = items.get(id);
          if (item && item.li.dataset.state === 'pending') view.set(id, 'skipped');
        }
      },
    };
    for (const [id] of STEPS) view.set(id, 'pending');
    view.overall('running');
    return view;
  }

  async function fetchText(path) {
    const response = await fetch(path, { cache: 'no-store' });
    if (!response.ok) throw new Error(`读取 ${path} 失败: HTTP ${response.status}`);
    return response.text();
  }

  // The manifest lists the migration files in the order they must run.
  async function readManifest() {
    const text = await fetchText(`${MIGRATIONS_DIR}manifest.json`);
    const manifest = JSON.parse(text);
    const list = manifest && Array.isArray(manifest.migrations) ? manifest.migrations : null;
    if (!list) throw new Error('迁移清单格式错误: 缺少 migrations 数组');
    return list.map((entry) => {
      const file = entry && entry.file;
      if (typeof file !== 'string' || !/^[0-9A-Za-z_.-]+\.sql$/.test(file)) {
        throw new Error(`迁移清单格式错误: ${JSON.stringify(entry)}`);
      }
      return { version: entry.version, file };
    });
  }

  // Versions already recorded in schema_migrations (none on a new database).
  async function appliedVersions(bridge, db) {
    const tables = await bridge.invoke('plugin:sql|select', {
      db,
      query: "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'",
      values: [],
    });
    if (!Array.isArray(tables) || tables.length === 0) return new Set();
    const rows = await bridge.invoke('plugin:sql|select', { db, query: 'SELECT version FROM schema_migrations', values: [] });
    return new Set((rows || []).map((row) => row.version));
  }

  // Each file runs once, in one transaction with the record of its version, so a failing file leaves
  // nothing half-applied; a failure stops the rest, which may build on it.
  async function runMigrations(bridge, db, onProgress) {
    const migrations = await readManifest();
    const applied = await appliedVersions(bridge, db);
    let done = 0;
    for (const { version, file } of migrations) {
      onProgress(`${done}/${migrations.length} ${file}`);
      if (!applied.has(version)) {
        const query = await fetchText(MIGRATIONS_DIR + file);
        try {
          await bridge.invoke('plugin:sql|execute', { db, query: `BEGIN IMMEDIATE;\n${query}\nCOMMIT;`, values: [] });
        } catch (err) {
          throw new Error(`${file}: ${errorText(err)}`);
        }
      }
      done += 1;
    }
    return done;
  }

  // Opens the database and migrates it. Also used again after the native side has closed the pools
  // (restore, blank database, new directory). Answers the connection key.
  async function openDatabase(bridge, report = () => {}) {
    report('key', 'running');
    let db;
    try {
      db = await bridge.invoke('get_db_connection_string', {});
      if (typeof db !== 'string' || db === '') throw new Error(`无效的连接 key: ${JSON.stringify(db)}`);
    } catch (err) {
      report('key', 'failed', errorText(err));
      throw err;
    }
    report('key', 'ok');

    report('load', 'running');
    try {
      await bridge.invoke('plugin:sql|load', { db });
    } catch (err) {
      report('load', 'failed', errorText(err));
      throw err;
    }
    report('load', 'ok');

    report('migrate', 'running');
    try {
      const count = await runMigrations(bridge, db, (detail) => report('migrate', 'running', detail));
      report('migrate', 'ok', `${count} 个`);
    } catch (err) {
      report('migrate', 'failed', errorText(err));
      err.migrationFailed = true;
      err.db = db;
      throw err;
    }
    return db;
  }

  async function listenThenReady(bridge, event, readyCommand, onEvent) {
    await bridge.listen(event, (message) => onEvent(message ? message.payload : undefined));
    await bridge.invoke(readyCommand, {});
  }

  let started = null;

  // The main window's boot sequence; runs once per page, a second call answers the first one's result.
  function boot(bridge) {
    if (!started) started = run(bridge);
    return started;
  }

  async function run(bridge) {
    const log = logger(bridge);
    const view = statusView();
    const result = { db: null, databaseOpen: false, migrated: false, errors: [] };
    const fail = (step, err) => {
      const text = errorText(err);
      result.errors.push({ step, error: text });
      log('error', `启动步骤失败: ${step}`, { step, error: text });
    };

    log('info', '主窗口启动');
    try {
      result.db = await openDatabase(bridge, (id, state, detail) => view.set(id, state, detail));
      result.databaseOpen = true;
      result.migrated = true;
      log('info', '数据库迁移完成');
    } catch (err) {
      if (err && err.migrationFailed) {
        // The pool is open: the services can still run on what is there, and they report their own errors.
        result.db = err.db;
        result.databaseOpen = true;
        fail('migrate', err);
      } else {
        fail('open', err);
      }
    }

    // Without an open pool the native services would wait for a database that never comes; the flags stay
    // unset and the page says why.
    if (result.databaseOpen) {
      for (const [step, command] of [['db-ready', 'db_pool_ready'], ['settled', 'migrations_settled']]) {
        view.set(step, 'running');
        try {
          await bridge.invoke(command, {});
          view.set(step, 'ok');
        } catch (err) {
          view.set(step, 'failed', errorText(err));
          fail(step, err);
        }
      }
    } else {
      view.skipPending(['load', 'migrate', 'db-ready', 'settled']);
    }

    const listeners = [
      ['reminder', 'reminder-fired', 'reminder_listeners_ready', (p) => `提醒：${p && p.task_title ? p.task_title : ''}`],
      ['email', 'email-new-mail', 'email_poll_listeners_ready', (p) => `新邮件：${p && p.emailAddress ? p.emailAddress : ''}`],
    ];
    for (const [step, event, command, describe] of listeners) {
      view.set(step, 'running');
      try {
        await listenThenReady(bridge, event, command, (payload) => view.event(describe(payload)));
        view.set(step, 'ok');
      } catch (err) {
        view.set(step, 'failed', errorText(err));
        fail(step, err);
      }
    }

    view.overall(result.errors.length ? 'failed' : 'done');
    if (!result.errors.length) log('info', '启动完成');
    return result;
  }

  Object.defineProperty(window, 'QuillmereBoot', {
    value: Object.freeze({ boot, openDatabase }),
    writable: false, enumerable: false, configurable: false,
  });
})();
