// The built-in front end: one page for every window, the view chosen by the `window` URL parameter.
const VERSION = '1.1.1';

const TITLES = {
  main: '羽澜 Quillmere',
  settings: '设置',
  users: '用户管理',
  'tray-menu': '托盘菜单',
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

function mainView(root) {
  header(root);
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
  import('./boot.js')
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

function plainView(root) {
  header(root);
}

const root = document.getElementById('app');
root.dataset.window = label;
document.title = TITLES[label] || label;
if (label === 'main') mainView(root);
else if (label === 'tray-menu') trayMenuView(root);
else plainView(root);
