// The built-in front end: one page for every window, the view chosen by the `window` URL parameter.
// Classic scripts, not ES modules: a module graph costs every window's page the engine's module loader,
// its promises and the memory they take.
(function () {
  'use strict';
  const VERSION = '1.1.1';

  const TITLES = {
    main: '羽澜 Quillmere',
    settings: '设置',
    users: '用户管理',
    'tray-menu': '托盘菜单',
    'dynamic-island': '灵动岛',
  };

  // The island window is the front end's own: opened here on demand (a button, or the tray's toggle when
  // no island window exists yet).
  const ISLAND = 'dynamic-island';
  const ISLAND_OPTIONS = {
    label: ISLAND,
    url: `index.html?window=${ISLAND}`,
    title: '灵动岛',
    width: 360,
    height: 72,
    decorations: false,
    transparent: true,
    alwaysOnTop: true,
    skipTaskbar: true,
    resizable: false,
    visible: true,
    focus: true,
  };

  const TRAY_ACTIONS = [
    ['show_main', '显示主窗口'],
    ['toggle_island', '显示/隐藏灵动岛'],
    ['quit', '退出'],
  ];

  const bridge = window.__QUILLMERE__;
  const label = new URLSearchParams(window.location.search).get('window') || 'main';

  function element(tag, attrs = {}, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function header(root) {
    root.append(
      element('h1', {}, TITLES[label] || label),
      element('p', { class: 'meta' }, `窗口 ${label} · 版本 ${VERSION}`),
    );
  }

  // The windows are frameless: a press on the header moves the window, as a title bar would.
  function draggable(node) {
    node.classList.add('drag-area');
    node.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || event.target.closest('button')) return;
      if (bridge) bridge.invoke('plugin:window|start_dragging', {}).catch(() => {});
    });
  }

  // Shows the island window, creating it the first time.
  async function openIsland() {
    try {
      await bridge.invoke('plugin:window|is_visible', { label: ISLAND });
    } catch {
      await bridge.invoke('plugin:webview|create_webview_window', { options: ISLAND_OPTIONS });
      return;
    }
    await bridge.invoke('plugin:window|show', { label: ISLAND });
    await bridge.invoke('plugin:window|set_focus', { label: ISLAND });
  }

  function islandButton(root) {
    const button = element('button', { type: 'button', id: 'open-island' }, '打开灵动岛');
    button.addEventListener('click', () => {
      openIsland()
        .then(() => bridge.invoke('set_tray_island_toggle', { open: true }))
        .catch((e) => console.error(e));
    });
    root.append(button);
    bridge.listen('tray-toggle-island', () => openIsland().catch((e) => console.error(e))).catch(() => {});
  }

  // boot.js, a deferred script before this one: it defines window.QuillmereBoot. Fetched beside this
  // script rather than inserted by it, so the page does not wait for a second round of fetch and render.
  function loadBoot() {
    return window.QuillmereBoot
      ? Promise.resolve(window.QuillmereBoot)
      : Promise.reject(new Error('assets/boot.js 没有定义启动入口'));
  }

  function mainView(root) {
    header(root);
    draggable(root.querySelector('h1'));
    const status = element('p', { class: 'status', id: 'status' }, '正在启动数据库…');
    root.append(status);
    const showError = (error) => {
      status.className = 'status error';
      status.textContent = `启动失败: ${error && error.message ? error.message : String(error)}`;
      status.dataset.state = 'failed';
    };
    if (!bridge) {
      showError('没有与本机程序的连接');
      return;
    }
    islandButton(root);
    loadBoot()
      .then((m) => m.boot(bridge))
      .then((result) => {
        const errors = result && Array.isArray(result.errors) ? result.errors : [];
        if (errors.length) {
          showError(errors.map((e) => `${e.step}: ${e.error}`).join('\n'));
        } else {
          status.textContent = '已就绪';
          status.dataset.state = 'ready';
        }
      })
      .catch(showError);
  }

  function trayMenuView(root) {
    root.classList.add('tray-menu');
    for (const [action, text] of TRAY_ACTIONS) {
      const button = element('button', { type: 'button', 'data-action': action }, text);
      button.addEventListener('click', () => {
        if (bridge) bridge.invoke('tray_menu_action', { action }).catch((e) => console.error(e));
      });
      root.append(button);
    }
  }

  // The island: drag it anywhere, hide it with its button.
  function islandView(root) {
    root.classList.add('island');
    draggable(root);
    root.append(element('span', { class: 'island-title' }, TITLES[ISLAND]));
    const hide = element('button', { type: 'button', id: 'hide-island' }, '隐藏');
    hide.addEventListener('click', () => {
      if (!bridge) return;
      bridge
        .invoke('plugin:window|hide', {})
        .then(() => bridge.invoke('set_tray_island_toggle', { open: false }))
        .catch((e) => console.error(e));
    });
    root.append(hide);
    const history = element('ul', { class: 'clipboard', id: 'clipboard' });
    root.append(history);
    if (!bridge) return;
    bridge.invoke('log_write', { level: 'info', scope: 'island', message: '灵动岛已打开' }).catch(() => {});
    showClipboard(history);
  }

  // The clipboard history, pinned entries first: each item shows its text, else its path, else its kind.
  async function showClipboard(list) {
    const log = (level, message) => bridge.invoke('log_write', { level, scope: 'island', message }).catch(() => {});
    try {
      const items = await bridge.invoke('island_clipboard_list', {});
      list.replaceChildren(
        ...items.map((item) => element('li', { 'data-id': item.id }, item.content_text ?? item.file_path ?? item.kind)),
      );
      await log('info', `剪贴板历史 ${items.length} 条: ${items.map((item) => item.id).join(', ')}`);
    } catch (e) {
      await log('error', `剪贴板历史读取失败: ${e && e.message ? e.message : String(e)}`);
    }
  }

  function plainView(root) {
    header(root);
  }

  const root = document.getElementById('app');
  root.dataset.window = label;
  document.documentElement.dataset.window = label;
  document.title = TITLES[label] || label;
  if (label === 'main') mainView(root);
  else if (label === 'tray-menu') trayMenuView(root);
  else if (label === ISLAND) islandView(root);
  else plainView(root);
})();
