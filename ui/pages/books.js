// The stock: a status filter, a search, pages of 50 (the list's keyset: `after`; a sorted list's
// `offset`), the CSV and Excel exports of the same filter. Each book shows its price against the
// lowest listing and whether the shop has it; the price, gap, update time and failures sort the
// list. The filter and the page live in the address, so back and forward retrace them.
// Rows can be ticked, or every book the filter finds chosen at once; the action bar then reprices,
// pauses, resumes, deletes (after a dry run says how many) or sets the margins (after the what-if).
import { t, lang } from '../i18n.js';
import { get, request, postJson } from '../api.js';
import { h, fill, dataTable, messageBox, statusBadge, outcomeBadge, newId, runAction, confirmDialog, bookLabel } from '../parts.js';
import { searchFailureText } from '../decision.js';
import { money, timeEl, integer } from '../format.js';
import { marginsPanel } from '../margins.js';

const PAGE = 50;
const statuses = ['all', 'waiting', 'failing', 'priced', 'held', 'paused', 'unsynced', 'due'];
// The list's sort keys; "-key" sorts high to low.
const sortKeys = ['price', 'gap', 'updated', 'failures'];
// The shop has the current price in these states.
const SYNCED = ['sent', 'unchanged'];
// The names a delete's confirmation lists before it says "and N more".
const NAMED = 8;

function address(status, q, after, trail, sort = '', offset = 0) {
  const p = new URLSearchParams();
  if (status && status !== 'all') p.set('status', status);
  if (q) p.set('q', q);
  if (sort) p.set('sort', sort);
  if (sort && offset) p.set('offset', String(offset));
  if (after) p.set('after', after);
  // The cursors of the pages before, so "previous" works after a reload or a shared link too.
  if (trail && trail.length) p.set('trail', trail.join('.'));
  const s = p.toString();
  return `#/books${s ? `?${s}` : ''}`;
}

// The answer of a bulk action in words: how many it took and, for ticked rows, how many had gone.
function resultText(data, key) {
  const text = t(key, { n: integer(data.matched) });
  const gone = (data.results || []).filter((r) => r.result === 'notFound').length;
  return gone ? `${text} ${t('bulk.gone', { n: integer(gone) })}` : text;
}

export async function render(root, { params }) {
  const status = statuses.includes(params.get('status')) ? params.get('status') : 'all';
  const q = params.get('q') || '';
  const after = /^\d+$/.test(params.get('after') || '') ? params.get('after') : '';
  const trail = (params.get('trail') || '').split('.').filter((x) => /^\d+$/.test(x));
  const sort = sortKeys.includes((params.get('sort') || '').replace(/^-/, '')) ? params.get('sort') : '';
  const offset = sort && /^\d+$/.test(params.get('offset') || '') ? Number(params.get('offset')) : 0;
  // The list's filter as the bulk routes take it: every book the list would show on any page.
  const filter = {};
  if (status !== 'all') filter.status = status;
  if (q) filter.q = q;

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
  const xlsxButton = h('button', { type: 'button', 'data-export-xlsx': '' }, t('books.exportXlsx'));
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
    xlsxButton,
    h('a', { href: '#/import', class: 'toolbar-link' }, t('books.import')),
  );
  const msg = messageBox();
  const exportMsg = messageBox();
  const actionMsg = messageBox();
  const total = h('p', { class: 'muted', 'data-total': '' });
  const body = h('div');

  // What is chosen: ticked rows (id -> title), or every book that matches the filter.
  const picked = new Map();
  let allMatching = false;
  let items = [];
  let count = 0;
  const boxes = [];

  const selInfo = h('span', { class: 'sel-info', 'aria-live': 'polite', 'data-selected': '0' });
  const allButton = h('button', { type: 'button', 'data-select-matching': '' });
  const clearButton = h('button', { type: 'button' }, t('bulk.clear'));
  const requeueButton = h('button', { type: 'button' }, t('bulk.requeue'));
  const pauseButton = h('button', { type: 'button' }, t('bulk.pause'));
  const resumeButton = h('button', { type: 'button' }, t('bulk.resume'));
  const marginsButton = h('button', { type: 'button', 'aria-expanded': 'false' }, t('bulk.margins'));
  const deleteButton = h('button', { type: 'button', class: 'danger' }, t('bulk.delete'));
  const actionButtons = [requeueButton, pauseButton, resumeButton, marginsButton, deleteButton];
  const bar = h(
    'div',
    { class: 'bulk-bar', role: 'region', 'aria-label': t('bulk.label'), 'data-bulk': '' },
    h('div', { class: 'actions-row' }, selInfo, allButton, clearButton),
    h('div', { class: 'actions-row' }, actionButtons),
  );
  const panelBox = h('div');
  let panel = null;

  const selection = () => (allMatching ? { filter } : { ids: [...picked.keys()] });
  const chosen = () => (allMatching ? count : picked.size);
  const selectionWords = () =>
    allMatching ? t('bulk.allChosen', { n: integer(count) }) : t('bulk.chosen', { n: integer(picked.size) });

  const headBox = h('input', { type: 'checkbox', 'aria-label': t('bulk.tickPage'), 'data-tick-page': '' });
  function sync() {
    const n = chosen();
    selInfo.dataset.selected = String(n);
    selInfo.textContent = n ? selectionWords() : t('bulk.none');
    for (const b of actionButtons) b.disabled = n === 0;
    for (const b of boxes) b.checked = allMatching || picked.has(Number(b.value));
    headBox.checked = items.length > 0 && (allMatching || items.every((g) => picked.has(g.id)));
    allButton.hidden = allMatching || count === 0;
    allButton.textContent = t('bulk.selectMatching', { n: integer(count) });
    clearButton.hidden = n === 0;
    // A what-if is for the books chosen when it ran.
    if (panel) panel.selectionChanged(n, selectionWords());
  }
  function clearSelection() {
    picked.clear();
    allMatching = false;
    sync();
  }
  headBox.addEventListener('change', () => {
    allMatching = false;
    if (headBox.checked) for (const g of items) picked.set(g.id, bookLabel(g));
    else picked.clear();
    sync();
  });
  allButton.addEventListener('click', () => {
    allMatching = true;
    picked.clear();
    sync();
    clearButton.focus();
  });
  clearButton.addEventListener('click', () => {
    clearSelection();
    headBox.focus();
  });

  function tickBox(g) {
    const box = h('input', { type: 'checkbox', value: g.id, 'aria-label': t('bulk.tick', { name: bookLabel(g) }) });
    box.addEventListener('change', () => {
      if (allMatching) {
        // Unticking one of "all that match" leaves the rows of this page, less that one.
        allMatching = false;
        for (const x of items) picked.set(x.id, bookLabel(x));
      }
      if (box.checked) picked.set(g.id, bookLabel(g));
      else picked.delete(g.id);
      sync();
    });
    boxes.push(box);
    return box;
  }

  function simpleAction(button, path, doneKey) {
    button.addEventListener('click', () =>
      runAction(button, actionMsg, async () => {
        const res = await postJson(path, selection(), 'wait.bulk');
        await load();
        return resultText(res.data || {}, doneKey);
      }),
    );
  }
  simpleAction(requeueButton, '/api/goods/requeue', 'bulk.requeued');
  simpleAction(pauseButton, '/api/goods/pause', 'bulk.paused');
  simpleAction(resumeButton, '/api/goods/resume', 'bulk.resumed');

  // A delete asks the service first how many books it would take (a dry run), then the seller.
  function filterWords() {
    const parts = [t('bulk.filterStatus', { status: t(`status.${status}`) })];
    if (q) parts.push(t('bulk.filterQ', { q }));
    return parts.join(t('common.listSep'));
  }
  deleteButton.addEventListener('click', async () => {
    const sel = selection();
    const byFilter = allMatching;
    const names = [...picked.values()];
    let n = 0;
    await runAction(deleteButton, actionMsg, async () => {
      const dry = await postJson('/api/goods/delete', { ...sel, dryRun: true }, 'wait.bulk');
      n = dry.data.matched;
      return n ? '' : t('bulk.noneMatch');
    });
    if (!n) return;
    const what = byFilter
      ? h('p', null, t('bulk.deleteFilter', { filter: filterWords() }))
      : h(
          'ul',
          { class: 'named' },
          names.slice(0, NAMED).map((name) => h('li', null, name)),
          names.length > NAMED ? h('li', { class: 'muted' }, t('bulk.andMore', { n: names.length - NAMED })) : null,
        );
    const yes = await confirmDialog({
      title: t('bulk.deleteTitle', { n: integer(n) }),
      body: [what, h('p', null, t('bulk.deleteText'))],
      confirmLabel: t('bulk.deleteConfirm', { n: integer(n) }),
    });
    if (!yes) {
      actionMsg.info(t('bulk.deleteCancelled'));
      return;
    }
    await runAction(deleteButton, actionMsg, async () => {
      const res = await postJson('/api/goods/delete', sel, 'wait.delete');
      await load();
      return resultText(res.data || {}, 'bulk.deleted');
    });
  });

  marginsButton.addEventListener('click', () => {
    if (panel) {
      closePanel();
      return;
    }
    panel = marginsPanel({
      selection,
      count: chosen(),
      words: selectionWords(),
      onDone: async (text) => {
        closePanel();
        await load();
        actionMsg.ok(text);
        marginsButton.focus();
      },
      onClose: () => {
        closePanel();
        marginsButton.focus();
      },
    });
    fill(panelBox, panel.el);
    marginsButton.setAttribute('aria-expanded', 'true');
    panel.focus();
  });
  function closePanel() {
    panel = null;
    panelBox.replaceChildren();
    marginsButton.setAttribute('aria-expanded', 'false');
  }

  root.append(h('h1', null, t('books.title')), form, exportMsg.el, msg.el, total, bar, actionMsg.el, panelBox, body);

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = address(select.value, search.value.trim(), '', [], sort);
  });
  select.addEventListener('change', () => {
    location.hash = address(select.value, search.value.trim(), '', [], sort);
  });

  // A sortable column's header: a button that sorts low to high, then high to low, then newest first.
  function sortHeader(key, label) {
    const now = sort === key ? 'ascending' : sort === `-${key}` ? 'descending' : null;
    const nextSort = now === 'ascending' ? `-${key}` : now === 'descending' ? '' : key;
    const mark = now === 'ascending' ? ' ▲' : now === 'descending' ? ' ▼' : '';
    const button = h(
      'button',
      { type: 'button', class: 'sort', 'data-sort': key, title: t(nextSort ? (nextSort.startsWith('-') ? 'books.sortDesc' : 'books.sortAsc') : 'books.sortNone') },
      label,
      mark,
    );
    button.addEventListener('click', () => {
      location.hash = address(status, q, '', [], nextSort);
    });
    return { label: button, sort: now };
  }

  // Whether the shop has the current price, in words; colour only beside the text.
  function shopSyncCell(g) {
    if (!g.shopSync) return '—';
    const ok = SYNCED.includes(g.shopSync);
    const failed = g.shopSync === 'failed' || g.shopSync === 'given_up';
    return h('span', { class: ok ? 'sync-ok' : failed ? 'bad' : 'muted', 'data-shop-sync': g.shopSync }, t(`books.sync.${g.shopSync}`));
  }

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

  // The workbook, its titles in the console's language.
  xlsxButton.addEventListener('click', () =>
    runAction(xlsxButton, exportMsg, async () => {
      const res = await request('GET', '/api/goods/export.xlsx', {
        query: { status, q, lang: lang() },
        what: 'wait.exportXlsx',
        raw: true,
      });
      const blob = await res.blob();
      const url = URL.createObjectURL(blob);
      const a = h('a', { href: url, download: 'goods.xlsx', hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      return t('books.exportedXlsx', { bytes: integer(blob.size) });
    }),
  );

  // Reads this page of the list and draws it; after an action it runs again and the choice is
  // cleared (the books it took may have left the filter).
  async function load() {
    let res;
    try {
      res = await get(
        '/api/goods/list',
        sort ? { status, q, limit: PAGE, sort, offset } : { status, q, limit: PAGE, after },
        'wait.list',
      );
      msg.clear();
    } catch (e) {
      msg.error(e.message);
      return;
    }
    const { next, nextOffset } = res.data;
    items = res.data.items;
    count = res.data.total;
    boxes.length = 0;
    picked.clear();
    allMatching = false;
    const before = trail.length + (after ? 1 : 0);
    const from = sort ? offset + 1 : before * PAGE + 1;
    const priceSort = sortHeader('price', t('col.myPrice'));
    const gapSort = sortHeader('gap', t('col.gap'));
    const failSort = sortHeader('failures', t('col.failCount'));
    const updatedSort = sortHeader('updated', t('col.updated'));
    total.textContent = items.length
      ? t('books.pageInfo', { from: integer(from), to: integer(from + items.length - 1), total: integer(count) })
      : t('books.total', { n: integer(count) });
    bar.hidden = count === 0;
    body.replaceChildren(
      dataTable({
        label: t('books.title'),
        empty: t('books.empty'),
        columns: [
          { label: headBox, class: 'tick', cell: tickBox },
          { label: t('col.id'), num: true, cell: (g) => h('a', { href: `#/books/${g.id}` }, String(g.id)) },
          { label: t('col.book'), class: 'wrap', cell: (g) => h('a', { href: `#/books/${g.id}` }, bookLabel(g)) },
          { label: t('col.isbn'), wide: true, cell: (g) => g.isbn },
          { label: t('col.outId'), wide: true, cell: (g) => g.outId },
          { label: t('col.status'), cell: (g) => statusBadge(g.status) },
          {
            ...priceSort,
            num: true,
            cell: (g) => (g.finalPrice === null ? '—' : h('a', { href: `#/books/${g.id}`, title: t('overview.latest') }, money(g.finalPrice))),
          },
          {
            label: t('col.lowest'),
            num: true,
            cell: (g) => (g.lowestListing === null || g.lowestListing === undefined ? '—' : h('span', { title: t('books.lowestHint') }, money(g.lowestListing))),
          },
          {
            ...gapSort,
            num: true,
            cell: (g) => (g.gap === null || g.gap === undefined ? '—' : `${g.gap > 0 ? '+' : ''}${money(g.gap)}`),
          },
          { label: t('col.shopSync'), cell: shopSyncCell },
          { ...failSort, num: true, cell: (g) => (g.failCount ? h('span', { class: 'bad' }, String(g.failCount)) : '0') },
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
          { ...updatedSort, wide: true, cell: (g) => timeEl(g.updatedAt) },
          // Only with adaptive repricing does a book have a due time of its own.
          ...(items.some((g) => 'nextDueAt' in g)
            ? [{ label: t('col.nextDue'), wide: true, cell: (g) => (g.nextDueAt ? timeEl(g.nextDueAt) : '—') }]
            : []),
        ],
        rows: items,
      }),
      h(
        'nav',
        { class: 'pager', 'aria-label': t('books.title') },
        sort ? sortedPager(nextOffset) : keysetPager(next),
      ),
    );
    sync();
  }

  // The newest first go by the last id seen; a sorted list by how many books come before the page.
  function keysetPager(next) {
    return [
      after ? h('a', { href: address(status, q, '', []) }, t('books.first')) : null,
      after ? h('a', { href: address(status, q, trail[trail.length - 1] || '', trail.slice(0, -1)), rel: 'prev' }, t('books.prev')) : null,
      next !== null && next !== undefined
        ? h('a', { href: address(status, q, String(next), after ? [...trail, after] : trail), rel: 'next' }, t('books.next'))
        : null,
    ];
  }
  function sortedPager(nextOffset) {
    return [
      offset ? h('a', { href: address(status, q, '', [], sort) }, t('books.first')) : null,
      offset ? h('a', { href: address(status, q, '', [], sort, Math.max(offset - PAGE, 0)), rel: 'prev' }, t('books.prev')) : null,
      nextOffset !== null && nextOffset !== undefined
        ? h('a', { href: address(status, q, '', [], sort, nextOffset), rel: 'next' }, t('books.next'))
        : null,
    ];
  }

  await load();
}
