// The service's log as it grows: polls /api/log with the last number seen, keeps the newest
// entries, filters them by a text, and follows the end unless the reader has scrolled up.
import { t } from '../i18n.js';
import { get } from '../api.js';
import { h, messageBox, newId } from '../parts.js';
import { timeEl, integer } from '../format.js';

const POLL_MS = 2000;
// The service keeps its newest 5,000 entries; the page keeps as many.
const KEEP = 5000;
const PAGE = 1000;
// Enough pages for the service's whole ring, and one more for what arrives meanwhile.
const MAX_PAGES = KEEP / PAGE + 1;

export async function render(root) {
  const filterId = newId('log-filter');
  const filter = h('input', { id: filterId, type: 'search', 'aria-describedby': `${filterId}-hint` });
  const follow = h('span', { class: 'follow muted', role: 'status' }, t('log.following'));
  const resume = h('button', { type: 'button', hidden: true }, t('log.resume'));
  const count = h('span', { class: 'muted' });
  const msg = messageBox();
  const list = h('ol', { 'aria-label': t('log.entries') });
  const box = h('div', { class: 'log-box', tabindex: '0', role: 'log', 'aria-label': t('log.entries') }, list);
  root.append(
    h('h1', null, t('log.title')),
    h(
      'div',
      { class: 'toolbar' },
      h('div', { class: 'field' }, h('label', { for: filterId }, t('log.filter')), filter, h('span', { class: 'hint', id: `${filterId}-hint` }, t('log.filterHint'))),
      h('span', { class: 'spacer' }),
      count,
      follow,
      resume,
    ),
    msg.el,
    box,
  );

  const entries = [];
  let last = 0;
  let following = true;
  let timer = null;
  let gone = false;
  let busy = false;

  const matches = (e) => !filter.value || e.text.toLowerCase().includes(filter.value.toLowerCase());
  const line = (e) => h('li', { 'data-seq': e.seq }, timeEl(e.at, true), e.text);
  const atEnd = () => box.scrollHeight - box.scrollTop - box.clientHeight < 24;
  const showCount = () => {
    count.textContent = t('log.count', { shown: integer(list.childElementCount), total: integer(entries.length) });
  };
  const setFollowing = (on) => {
    following = on;
    follow.textContent = t(on ? 'log.following' : 'log.paused');
    resume.hidden = on;
  };

  function redraw() {
    list.replaceChildren(...entries.filter(matches).map(line));
    showCount();
    if (following) box.scrollTop = box.scrollHeight;
  }

  // Appends entries that follow the ones shown, dropping the oldest beyond KEEP.
  function append(fresh) {
    if (!fresh.length) return;
    entries.push(...fresh);
    if (entries.length > KEEP) {
      entries.splice(0, entries.length - KEEP);
      redraw();
    } else {
      list.append(...fresh.filter(matches).map(line));
      showCount();
      if (following) box.scrollTop = box.scrollHeight;
    }
  }

  // Asks for what follows the last entry shown, page after page, until the newest the service
  // had when it answered: a first load (or a long pause) can find more than one page waiting.
  async function poll() {
    if (busy || gone) return;
    busy = true;
    try {
      for (let pages = 0; pages < MAX_PAGES; pages += 1) {
        const res = await get('/api/log', { after: last, limit: PAGE }, 'wait.log');
        if (gone) return;
        msg.clear();
        const fresh = res.data.entries || [];
        if (res.data.last < last) {
          // The service restarted: its numbers begin again.
          entries.length = 0;
          list.replaceChildren();
          last = 0;
          continue;
        }
        // Only what was given counts as seen: the rest up to res.data.last is the next page.
        if (fresh.length) last = fresh[fresh.length - 1].seq;
        append(fresh);
        if (!fresh.length || last >= res.data.last) break;
      }
    } catch (e) {
      if (!gone) msg.error(e.message);
    } finally {
      busy = false;
    }
  }

  // Scrolling up stops the following; coming back to the end starts it again.
  box.addEventListener('scroll', () => {
    const end = atEnd();
    if (end !== following) setFollowing(end);
  });
  resume.addEventListener('click', () => {
    setFollowing(true);
    box.scrollTop = box.scrollHeight;
  });
  filter.addEventListener('input', redraw);

  await poll();
  timer = setInterval(poll, POLL_MS);
  return () => {
    gone = true;
    clearInterval(timer);
  };
}
