// The prices the guard rails held back: each proposed price against the one the shop has, the
// change and why it was held, with approve and reject per row and for the rows ticked. The shop
// keeps its price until the seller approves.
import { t } from '../i18n.js';
import { get, postJson } from '../api.js';
import { h, fill, dataTable, messageBox, runAction, newId } from '../parts.js';
import { money, timeEl, integer } from '../format.js';

const PAGE = 200;

function change(item) {
  if (item.changePercent === null || item.changePercent === undefined) return h('span', { class: 'muted' }, t('review.first'));
  const p = item.changePercent;
  return h('span', { class: p < 0 ? 'bad' : 'warn' }, `${p > 0 ? '+' : ''}${p.toFixed(1)}%`);
}

// The answer for the ids asked, in the seller's words: how many were applied, and how many had
// gone meanwhile (answered in another window, or the book deleted).
function answerText(results, approve) {
  const applied = results.filter((r) => r.result === 'applied').length;
  const gone = results.length - applied;
  const done = t(approve ? 'review.approved' : 'review.rejected', { n: applied });
  return gone ? `${done} ${t('review.gone', { n: gone })}` : done;
}

export async function render(root) {
  const msg = messageBox();
  const actionMsg = messageBox();
  const body = h('div');
  root.append(h('h1', null, t('review.title')), h('p', { class: 'muted' }, t('review.intro')), msg.el, actionMsg.el, body);
  await load(body, msg, actionMsg);
  return null;
}

// Reads the held prices and draws them; after an answer it runs again, under the answer's line.
async function load(body, msg, actionMsg) {
  let res;
  try {
    res = await get('/api/goods/review', { limit: PAGE }, 'wait.review');
    msg.clear();
  } catch (e) {
    // Without a guard rail in config.yaml the review's routes do not exist.
    if (e.code === 404) fill(body, h('p', { class: 'empty' }, t('review.off')));
    else msg.error(e.message);
    return;
  }
  const items = res.data.items || [];
  if (!items.length) {
    fill(body, h('p', { class: 'empty', 'data-review-empty': '' }, t('review.empty')));
    return;
  }

  const ticked = new Set();
  const approveSel = h('button', { type: 'button', class: 'primary', disabled: true }, t('review.approveSelected'));
  const rejectSel = h('button', { type: 'button', disabled: true }, t('review.rejectSelected'));
  const selCount = h('span', { class: 'muted', 'aria-live': 'polite' });
  const syncBar = () => {
    approveSel.disabled = rejectSel.disabled = ticked.size === 0;
    selCount.textContent = ticked.size ? t('review.selected', { n: ticked.size }) : '';
  };

  async function answer(button, ids, approve) {
    await runAction(button, actionMsg, async () => {
      const r = await postJson(approve ? '/api/goods/review/approve' : '/api/goods/review/reject', { ids }, 'wait.review');
      await load(body, msg, actionMsg);
      return answerText(r.data.results || [], approve);
    });
  }

  const all = h('input', { type: 'checkbox', id: newId('all'), 'aria-label': t('review.selectAll') });
  const boxes = [];
  all.addEventListener('change', () => {
    for (const b of boxes) {
      b.checked = all.checked;
      if (all.checked) ticked.add(Number(b.value));
      else ticked.delete(Number(b.value));
    }
    syncBar();
  });
  approveSel.addEventListener('click', () => answer(approveSel, [...ticked], true));
  rejectSel.addEventListener('click', () => answer(rejectSel, [...ticked], false));

  fill(
    body,
    h('p', { 'data-review-count': items.length }, t('review.count', { n: integer(items.length) })),
    h('div', { class: 'actions-row' }, h('label', null, all, ' ', t('review.selectAll')), approveSel, rejectSel, selCount),
    dataTable({
      label: t('review.title'),
      columns: [
        {
          label: '',
          cell: (it) => {
            const box = h('input', { type: 'checkbox', value: it.id, 'aria-label': t('review.tick', { name: it.bookName || `#${it.id}` }) });
            box.addEventListener('change', () => {
              if (box.checked) ticked.add(it.id);
              else ticked.delete(it.id);
              syncBar();
            });
            boxes.push(box);
            return box;
          },
        },
        { label: t('col.book'), class: 'wrap', cell: (it) => h('a', { href: `#/books/${it.id}` }, it.bookName || it.isbn || `#${it.id}`) },
        { label: t('col.outId'), wide: true, cell: (it) => it.outId },
        { label: t('review.stored'), num: true, cell: (it) => money(it.storedPrice) },
        { label: t('review.proposed'), num: true, cell: (it) => h('strong', null, money(it.proposedPrice)) },
        { label: t('review.change'), num: true, cell: change },
        { label: t('review.reason'), class: 'wrap', cell: (it) => h('span', { class: 'warn' }, it.reason) },
        {
          label: t('review.decision'),
          wide: true,
          cell: (it) => (it.recordId ? h('a', { href: `#/books/${it.id}` }, t('review.viewDecision', { id: it.recordId })) : '—'),
        },
        { label: t('review.heldAt'), wide: true, cell: (it) => timeEl(it.heldAt) },
        {
          label: t('book.actions'),
          cell: (it) => {
            const ok = h('button', { type: 'button', class: 'primary', 'data-approve': it.id }, t('review.approve'));
            const no = h('button', { type: 'button', 'data-reject': it.id }, t('review.reject'));
            ok.addEventListener('click', () => answer(ok, [it.id], true));
            no.addEventListener('click', () => answer(no, [it.id], false));
            return h('span', { class: 'row-actions' }, ok, ' ', no);
          },
        },
      ],
      rows: items,
    }),
    res.data.next !== null && res.data.next !== undefined ? h('p', { class: 'muted' }, t('review.more', { n: PAGE })) : null,
  );
}

// The approve and reject buttons of one held book, for its own page. onDone runs after either.
export function reviewButtons(id, msg, onDone) {
  const ok = h('button', { type: 'button', class: 'primary', 'data-approve': id }, t('review.approve'));
  const no = h('button', { type: 'button', 'data-reject': id }, t('review.reject'));
  const go = (button, approve) =>
    runAction(button, msg, async () => {
      const r = await postJson(approve ? '/api/goods/review/approve' : '/api/goods/review/reject', { ids: [id] }, 'wait.review');
      await onDone();
      return answerText(r.data.results || [], approve);
    });
  ok.addEventListener('click', () => go(ok, true));
  no.addEventListener('click', () => go(no, false));
  return [ok, no];
}
