// The console's shell: the menu, the language switch, the "still waiting" line, the API key prompt
// and the pages, each at its own address (#/books/12), so back and forward work.
import { t, lang, setLang } from './i18n.js';
import { h, fill, messageBox } from './parts.js';
import { onKeyNeeded, onWaitsChanged, currentWaits, setApiKey } from './api.js';
import * as overview from './pages/overview.js';
import * as books from './pages/books.js';
import * as book from './pages/book.js';
import * as importPage from './pages/import.js';
import * as preview from './pages/preview.js';
import * as review from './pages/review.js';
import * as tokens from './pages/tokens.js';
import * as settings from './pages/settings.js';
import * as log from './pages/log.js';

const menu = [
  ['/', 'nav.overview'],
  ['/books', 'nav.books'],
  ['/import', 'nav.import'],
  ['/review', 'nav.review'],
  ['/preview', 'nav.preview'],
  ['/tokens', 'nav.tokens'],
  ['/settings', 'nav.settings'],
  ['/log', 'nav.log'],
];

const routes = [
  [/^\/$/, overview],
  [/^\/books$/, books],
  [/^\/books\/(\d+)$/, book],
  [/^\/import$/, importPage],
  [/^\/preview$/, preview],
  [/^\/review$/, review],
  [/^\/tokens$/, tokens],
  [/^\/settings$/, settings],
  [/^\/log$/, log],
];

const main = document.getElementById('main');
let leave = null;
let firstRender = true;

function where() {
  const raw = location.hash.replace(/^#/, '') || '/';
  const q = raw.indexOf('?');
  return { path: q < 0 ? raw : raw.slice(0, q), params: new URLSearchParams(q < 0 ? '' : raw.slice(q + 1)) };
}

function drawShell() {
  document.documentElement.lang = lang() === 'zh' ? 'zh-CN' : 'en';
  document.getElementById('brand').textContent = t('app.title');
  document.getElementById('skip').textContent = t('app.skip');
  const langButton = document.getElementById('lang');
  langButton.textContent = t('app.lang');
  langButton.setAttribute('aria-label', t('app.langLabel'));
  langButton.setAttribute('lang', lang() === 'zh' ? 'en' : 'zh-CN');
  const nav = document.getElementById('nav');
  nav.setAttribute('aria-label', t('nav.label'));
  const { path } = where();
  const section = path === '/' ? '/' : `/${path.split('/')[1]}`;
  nav.replaceChildren(
    h(
      'ul',
      null,
      menu.map(([href, key]) =>
        h('li', null, h('a', { href: `#${href}`, 'aria-current': href === section ? 'page' : null }, t(key))),
      ),
    ),
  );
}

async function render() {
  if (leave) {
    try {
      leave();
    } catch {
      // A page that fails to clean up must not keep the next one from showing.
    }
    leave = null;
  }
  drawShell();
  const { path, params } = where();
  const found = routes.find(([re]) => re.test(path));
  const root = h('div', { class: 'page' });
  main.replaceChildren(root);
  if (!found) {
    document.title = t('app.title');
    root.append(h('h1', null, t('page.notFound', { path })));
    return;
  }
  const [re, page] = found;
  const match = re.exec(path);
  try {
    leave = (await page.render(root, { params, match, rerender: render })) || null;
  } catch (e) {
    const msg = messageBox();
    msg.error(e.message);
    root.append(msg.el);
  }
  const heading = root.querySelector('h1');
  document.title = heading ? `${heading.textContent} · ${t('app.title')}` : t('app.title');
  // After a move within the console the reader lands on the new page, not on the old link.
  if (!firstRender) main.focus({ preventScroll: true });
  firstRender = false;
}

// The line that says what has been waited for over 10 s.
const waitsBox = document.getElementById('waits');
function drawWaits() {
  const now = Date.now();
  const long = currentWaits().filter((w) => now - w.since >= 10000);
  waitsBox.hidden = long.length === 0;
  waitsBox.replaceChildren(
    ...long.map((w) => h('p', null, t('wait.still', { what: w.what, secs: Math.round((now - w.since) / 1000) }))),
  );
}
onWaitsChanged(drawWaits);
setInterval(drawWaits, 1000);

// Shown while the key prompt is closed without a key (Esc): why the page stays empty, and a button
// that opens the prompt again. It sits outside the pages, so moving to another page keeps it.
const keyNeeded = h('div', { class: 'msg msg-error key-needed', role: 'alert', hidden: true });
main.before(keyNeeded);

// The key prompt: a modal form that comes back, with a plain message, until the key is right. The
// requests that met the 401 wait for it, also while it is closed.
function keyPrompt(wrong) {
  return new Promise((resolve) => {
    const msg = messageBox();
    if (wrong) msg.error(t('key.wrong'));
    const input = h('input', { id: 'api-key', type: 'password', autocomplete: 'off', spellcheck: 'false', 'aria-describedby': 'key-intro' });
    const form = h(
      'form',
      { method: 'dialog', class: 'form' },
      h('h2', { id: 'key-title' }, t('key.title')),
      h('p', { id: 'key-intro' }, t('key.intro')),
      msg.el,
      h('div', { class: 'field' }, h('label', { for: 'api-key' }, t('key.label')), input),
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('key.submit'))),
    );
    const dialog = h('dialog', { class: 'key-dialog', 'aria-labelledby': 'key-title' }, form);
    let given = false;
    const open = () => {
      keyNeeded.hidden = true;
      dialog.showModal();
      input.focus();
    };
    dialog.addEventListener('close', () => {
      if (given) return;
      const again = h('button', { type: 'button', onclick: open }, t('key.open'));
      fill(keyNeeded, h('span', null, t('key.closed')), again);
      keyNeeded.hidden = false;
      again.focus();
    });
    form.addEventListener('submit', (ev) => {
      const key = input.value.trim();
      if (!key) {
        ev.preventDefault();
        msg.error(t('key.empty'));
        input.focus();
        return;
      }
      given = true;
      setApiKey(key);
      keyNeeded.hidden = true;
      dialog.remove();
      resolve();
    });
    document.body.append(dialog);
    open();
  });
}
onKeyNeeded(keyPrompt);

document.getElementById('lang').addEventListener('click', () => {
  setLang(lang() === 'zh' ? 'en' : 'zh');
  render();
});
document.getElementById('skip').addEventListener('click', () => main.focus());
window.addEventListener('hashchange', render);
render();
