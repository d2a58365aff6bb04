// The stock: a status filter, a search, pages of 50 (the list's keyset: `after`), the CSV export of
// the same filter. The filter and the page live in the address, so back and forward retrace them.
import { t } from '../i18n.js';
import { get, request } from '../api.js';
import { h, dataTable, messageBox, statusBadge, outcomeBadge, newId, runAction } from '../parts.js';
import { searchFailureText } from '../decision.js';
import { money, timeEl, integer } from '../format.js';

const PAGE = 50;
const statuses = ['all', 'waiting', 'failing', 'priced', 'held'];

function address(status, q, after, trail) {
  const p = new URLSearchParams();
  if (status && status !== 'all') p.set('status', status);
  if (q) p.set('q', q);
  if (after) p.set('after', after);
  // The cursors of the pages before, so "previous" works after a reload or a shared link too.
  if (trail && trail.length) p.set('trail', trail.join('.'));
  const s = p.toString();
  return `#/books${s ? `?${s}` : ''}`;
}

export async function render(root, { params }) {
  const status = statuses.includes(params.get('status')) ? params.get('status') : 'all';
  const q = params.get('q') || '';
  const after = /^\d+$/.test(params.get('after') || '') ? params.get('after') : '';
  const trail = (params.get('trail') || '').split('.').filter((x) => /^\d+$/.test(x));

  const statusId = newId('status');
  const searchId = newId('q');
  const select = h(
    'select',
    { id: statusId },
    statuses.map((s) => h('option', { value: s }, t(`status.${s}`))),
  );
  select.value = status;
  const search = h('input', { id: searchId, type: 'search', value: q, 'aria-describedby': `${searchId}-hint` });
  const exportButton = h('button', { type: 'button' }, t('books.export'));
  const form = h(
    'form',
    { class: 'toolbar', role: 'search' },
    h('div', { class: 'field' }, h('label', { for: statusId }, t('books.status')), select),
    h(
      'div',
      { class: 'field' },
      h('label', { for: searchId }, t('books.search')),
      search,
      h('span', { class: 'hint', id: `${searchId}-hint` }, t('books.searchHint')),
    ),
    h('button', { type: 'submit', class: 'primary' }, t('books.apply')),
    h('span', { class: 'spacer' }),
    exportButton,
  );
  const msg = messageBox();
  const exportMsg = messageBox();
  const total = h('p', { class: 'muted', 'data-total': '' });
  const body = h('div');
  root.append(h('h1', null, t('books.title')), form, exportMsg.el, msg.el, total, body);

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = address(select.value, search.value.trim(), '', []);
  });
  select.addEventListener('change', () => {
    location.hash = address(select.value, search.value.trim(), '', []);
  });

  exportButton.addEventListener('click', () =>
    runAction(exportButton, exportMsg, async () => {
      const res = await request('GET', '/api/goods/export.csv', {
        query: { status, q },
        what: 'wait.export',
        raw: true,
      });
      const blob = await res.blob();
      const text = await blob.text();
      const lines = text.split('\n').filter((l) => l.trim()).length - 1;
      const url = URL.createObjectURL(blob);
      const a = h('a', { href: url, download: 'goods.csv', hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      return t('books.exported', { n: Math.max(lines, 0), bytes: integer(blob.size) });
    }),
  );

  try {
    const res = await get('/api/goods/list', { status, q, limit: PAGE, after }, 'wait.list');
    const { items, next, total: count } = res.data;
    const before = trail.length + (after ? 1 : 0);
    const from = before * PAGE + 1;
    total.textContent = items.length
      ? t('books.pageInfo', { from: integer(from), to: integer(from + items.length - 1), total: integer(count) })
      : t('books.total', { n: integer(count) });
    body.replaceChildren(
      dataTable({
        label: t('books.title'),
        empty: t('books.empty'),
        columns: [
          { label: t('col.id'), num: true, cell: (g) => h('a', { href: `#/books/${g.id}` }, String(g.id)) },
          { label: t('col.book'), class: 'wrap', cell: (g) => h('a', { href: `#/books/${g.id}` }, g.bookName || g.isbn || `#${g.id}`) },
          { label: t('col.isbn'), wide: true, cell: (g) => g.isbn },
          { label: t('col.outId'), wide: true, cell: (g) => g.outId },
          { label: t('col.status'), cell: (g) => statusBadge(g.status) },
          {
            label: t('col.finalPrice'),
            num: true,
            cell: (g) => (g.finalPrice === null ? '—' : h('a', { href: `#/books/${g.id}`, title: t('overview.latest') }, money(g.finalPrice))),
          },
          { label: t('col.failCount'), num: true, cell: (g) => (g.failCount ? h('span', { class: 'bad' }, String(g.failCount)) : '0') },
          {
            label: t('col.lastAttempt'),
            cell: (g) =>
              g.lastRecord
                ? h(
                    'span',
                    { title: searchFailureText(g.lastRecord) || g.lastRecord.error || null },
                    timeEl(g.lastRecord.startedAt),
                    ' ',
                    outcomeBadge(g.lastRecord.outcome),
                    g.lastRecord.outcome === 'refused' ? [' ', h('span', { class: 'bad' }, g.lastRecord.refusal?.message || '')] : null,
                  )
                : '—',
          },
          { label: t('col.updated'), wide: true, cell: (g) => timeEl(g.updatedAt) },
        ],
        rows: items,
      }),
      h(
        'nav',
        { class: 'pager', 'aria-label': t('books.title') },
        after ? h('a', { href: address(status, q, '', []) }, t('books.first')) : null,
        after ? h('a', { href: address(status, q, trail[trail.length - 1] || '', trail.slice(0, -1)), rel: 'prev' }, t('books.prev')) : null,
        next !== null && next !== undefined
          ? h('a', { href: address(status, q, String(next), after ? [...trail, after] : trail), rel: 'next' }, t('books.next'))
          : null,
      ),
    );
  } catch (e) {
    msg.error(e.message);
  }
}
