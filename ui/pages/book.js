// One book: its fields, its actions (edit, reprice now, pause or resume, resend the callback,
// delete), its final price over time and every decision newest first, each explained step by step.
import { t } from '../i18n.js';
import { get, postJson } from '../api.js';
import {
  h,
  add,
  fill,
  section,
  messageBox,
  statusBadge,
  fieldList,
  runAction,
  formView,
  checkAmount,
  checkWhole,
  checkBytes,
  confirmDialog,
  bookLabel,
} from '../parts.js';
import { money, timeEl, parseTime, shortTime } from '../format.js';
import { decisionView } from '../decision.js';
import { linesChart } from '../charts.js';
import { reviewButtons } from './review.js';

// The masked tokens by id, for the records' token; a failure here only leaves the ids bare.
export async function tokenMap() {
  try {
    const res = await get('/api/token/health', null, 'wait.tokens');
    return new Map(res.data.tokens.map((x) => [x.id, x]));
  } catch {
    return new Map();
  }
}

function fields(g) {
  const f = (key, value) => [t(`book.${key}`), value];
  return fieldList([
    f('status', statusBadge(g.status)),
    f('finalPrice', h('strong', null, money(g.finalPrice))),
    f('isbn', g.isbn || '—'),
    f('bookName', g.bookName || '—'),
    f('author', g.author || '—'),
    f('publishing', g.publishing || '—'),
    f('outId', g.outId || '—'),
    f('quality', g.quality || '—'),
    f('userId', g.userId || '—'),
    f('queryIndex', String(g.queryIndex)),
    f('price', money(g.price)),
    f('shippingFee', money(g.shippingFee)),
    f('placeholderDownPrice', money(g.placeholderDownPrice)),
    f('minShippingFee', money(g.minShippingFee)),
    f('minPrice', money(g.minPrice)),
    f('failCount', String(g.failCount)),
    f('createdAt', timeEl(g.createdAt)),
    f('updatedAt', timeEl(g.updatedAt)),
    ...('nextDueAt' in g ? [f('nextDueAt', g.nextDueAt ? timeEl(g.nextDueAt) : '—')] : []),
  ]);
}

// The members of /api/goods/update the seller can edit, with the service's caps in bytes of UTF-8.
const textMembers = [
  ['isbn', 512],
  ['bookName', 1024],
  ['author', 512],
  ['publishing', 512],
  ['quality', 512],
  ['outId', 512],
  ['userId', 512],
];
const amountMembers = ['placeholderDownPrice', 'minShippingFee', 'minPrice'];

// The edit form: the book's fields as they are now, checked before sending; only what the seller
// changed is sent. An amount never set may stay empty; one that has a value cannot be emptied (the
// service keeps a value once given). onSaved(text) runs after the service took the change.
function editForm(g, { onSaved, onCancel }) {
  const label = (key) => t(`book.${key}`);
  const shownAmount = (v) => (v === null || v === undefined ? '' : money(v));
  const needTerm = (v, all) => (!all.isbn && !all.bookName ? t('preview.needTerm') : null);
  const both = (a, b) => (v, all) => a(v, all) || b(v, all);
  const cancel = h('button', { type: 'button' }, t('common.cancel'));
  cancel.addEventListener('click', onCancel);
  const form = formView({
    submitLabel: t('book.save'),
    className: 'edit-form',
    extraActions: [cancel],
    fields: [
      ...textMembers.map(([name, max]) => ({
        name,
        label: label(name),
        value: g[name] ?? '',
        inputmode: name === 'isbn' ? 'numeric' : undefined,
        check: name === 'isbn' ? both(needTerm, checkBytes(label(name), max)) : checkBytes(label(name), max),
      })),
      {
        name: 'queryIndex',
        label: label('queryIndex'),
        value: String(g.queryIndex ?? ''),
        inputmode: 'numeric',
        hint: t('settings.queryIndexHint'),
        check: checkWhole(label('queryIndex')),
      },
      ...amountMembers.map((name) => ({
        name,
        label: label(name),
        value: shownAmount(g[name]),
        inputmode: 'decimal',
        check: checkAmount(label(name), { required: g[name] !== null && g[name] !== undefined }),
      })),
      { name: 'requeue', type: 'checkbox', label: t('book.editRequeue'), hint: t('book.editRequeueHint') },
    ],
    onSubmit: async (v) => {
      const body = { id: g.id };
      for (const [name] of textMembers) if (v[name] !== (g[name] ?? '').trim()) body[name] = v[name];
      if (Number(v.queryIndex) !== g.queryIndex) body.queryIndex = Number(v.queryIndex);
      for (const name of amountMembers) {
        const was = shownAmount(g[name]);
        if (v[name] !== '' && (was === '' || Number(v[name]) !== Number(was))) body[name] = Number(v[name]);
      }
      if (v.requeue) body.requeue = true;
      if (Object.keys(body).length === 1) return t('book.editNothing');
      const res = await postJson('/api/goods/update', body, 'wait.update');
      const d = res.data || {};
      const names = (d.changed || []).map((m) => label(m)).join(t('common.listSep'));
      const text = [
        names ? t('book.edited', { names }) : t('book.editUnchanged'),
        d.requeued ? t('book.editRequeued') : '',
      ].join(' ');
      await onSaved(text.trim());
      return '';
    },
  });
  return form;
}

// The lowest listing of a record (price plus shipping), or null when it kept none.
function lowestOf(r) {
  const sums = (Array.isArray(r.listings) ? r.listings : [])
    .filter((l) => typeof l.price === 'number')
    .map((l) => l.price + (l.shippingFee ?? 0));
  return sums.length ? Math.min(...sums) : null;
}

// The seller's price against the listing it follows and the lowest one, oldest record first: each
// record that stored or kept a price, or saw listings, is a point.
function chartOf(records) {
  const points = records
    .filter((r) => !r.preview)
    .map((r) => ({
      at: r.startedAt,
      mine: (r.outcome === 'priced' || r.outcome === 'fallback') && r.finalPrice !== null ? r.finalPrice : r.keptPrice ?? null,
      followed: r.chosenPosition && r.price !== null ? r.price + (r.shippingFee ?? 0) : null,
      lowest: lowestOf(r),
    }))
    .filter((p) => p.mine !== null || p.followed !== null || p.lowest !== null)
    .reverse();
  if (points.length < 2) return { el: h('p', { class: 'empty' }, t('book.chartFew')), destroy() {} };
  const last = points[points.length - 1];
  const chart = linesChart(
    t('book.chartLabel', {
      n: points.length,
      mine: money(last.mine),
      followed: money(last.followed),
      lowest: money(last.lowest),
    }),
    points.map((p) => shortTime(parseTime(p.at))),
    [
      { label: t('book.chartMine'), data: points.map((p) => p.mine), colour: '--accent' },
      { label: t('book.chartFollowed'), data: points.map((p) => p.followed), colour: '--muted', dashed: true },
      { label: t('book.chartLowest'), data: points.map((p) => p.lowest), colour: '--text' },
    ],
  );
  chart.el.dataset.competitionChart = String(points.length);
  return chart;
}

export async function render(root, { match }) {
  const id = Number(match[1]);
  const msg = messageBox();
  root.append(h('p', null, h('a', { href: '#/books' }, `← ${t('book.backToList')}`)));
  let detail;
  let tokens;
  try {
    [detail, tokens] = await Promise.all([get('/api/goods/detail', { id }, 'wait.detail'), tokenMap()]);
  } catch (e) {
    root.append(h('h1', null, t('book.title', { id })), msg.el);
    msg.error(e.code === 404 ? t('book.notFound', { id }) : e.message);
    return null;
  }

  const heading = h('h1');
  const fieldsBox = h('div');
  const chartBox = h('div');
  const recordsBox = h('div');
  const heldBox = h('div');
  const actionMsg = messageBox();
  let chart = null;
  // The book as the service has it now: its fields, its price over time and its decisions.
  let current = null;
  function draw({ goods: g, records = [], next = null }) {
    current = g;
    fill(heading, g.bookName || t('book.title', { id }), ' ', h('span', { class: 'muted' }, `#${g.id}`));
    fill(fieldsBox, fields(g));
    closeEdit();
    pause.textContent = t(g.status === 'paused' ? 'book.resume' : 'book.pause');
    pause.dataset.action = g.status === 'paused' ? 'resume' : 'pause';
    fill(pausedNote, g.status === 'paused' ? h('p', { class: 'msg msg-info', 'data-paused-note': '' }, t('book.pausedNote')) : null);
    // A new price the guard rails held: what it is, why, and the seller's two answers.
    const held = g.status === 'held' ? (records || []).find((r) => r.outcome === 'held') : null;
    fill(
      heldBox,
      g.status === 'held'
        ? h(
            'div',
            { class: 'msg msg-warn', 'data-held-book': g.id },
            h('p', null, t('review.held', { v: money(held?.finalPrice), reason: held?.holdReason || '—' })),
            h('div', { class: 'actions-row' }, reviewButtons(g.id, actionMsg, reload)),
          )
        : null,
    );
    if (chart) chart.destroy();
    chart = chartOf(records || []);
    fill(chartBox, chart.el);
    const shown = (records || []).map((r, i) => decisionView(r, { queryIndex: g.queryIndex, tokens, open: i === 0 }));
    const list = h('div', null, shown);
    // The answer stops at a size: the older decisions come a page at a time.
    let before = next;
    const older = h('button', { type: 'button' }, t('book.olderRecords'));
    const olderMsg = messageBox();
    older.hidden = before === null;
    older.addEventListener('click', () =>
      runAction(older, olderMsg, async () => {
        const more = await get('/api/goods/detail', { id, before }, 'wait.detail');
        add(list, (more.data.records || []).map((r) => decisionView(r, { queryIndex: g.queryIndex, tokens })));
        before = more.data.next;
        older.hidden = before === null;
        return '';
      }),
    );
    fill(
      recordsBox,
      section(
        t('book.records', { n: shown.length }),
        shown.length ? list : h('p', { class: 'empty' }, t('book.noRecords')),
        h('div', { class: 'actions-row' }, older),
        olderMsg.el,
      ),
    );
  }
  // After an action the status, the price or a decision's callback has changed: the page reads the
  // book again and keeps the action's result line. A failed read says so beside that line.
  async function reload() {
    try {
      const fresh = await get('/api/goods/detail', { id }, 'wait.detail');
      draw(fresh.data);
      msg.clear();
    } catch (e) {
      msg.error(e.code === 404 ? t('book.notFound', { id }) : e.message);
    }
  }

  const requeue = h('button', { type: 'button', class: 'primary' }, t('book.requeue'));
  const resend = h('button', { type: 'button' }, t('book.resend'));
  const edit = h('button', { type: 'button', 'aria-expanded': 'false', 'data-edit': '' }, t('book.edit'));
  const pause = h('button', { type: 'button', 'data-pause': '' });
  const remove = h('button', { type: 'button', class: 'danger', 'data-delete': '' }, t('book.delete'));
  const pausedNote = h('div');
  const editBox = h('div', { hidden: true });
  const actionsRow = h('div', { class: 'actions-row' }, requeue, edit, pause, resend, h('span', { class: 'spacer' }), remove);

  // The edit form stands in place of the fields while it is open.
  // The book's other actions wait meanwhile: the form has its own save and cancel.
  function closeEdit() {
    editBox.hidden = true;
    editBox.replaceChildren();
    fieldsBox.hidden = false;
    actionsRow.hidden = false;
    edit.setAttribute('aria-expanded', 'false');
  }
  edit.addEventListener('click', () => {
    if (!editBox.hidden) {
      closeEdit();
      return;
    }
    actionMsg.clear();
    const form = editForm(current, {
      onSaved: async (text) => {
        await reload();
        actionMsg.ok(text);
        edit.focus();
      },
      onCancel: () => {
        closeEdit();
        edit.focus();
      },
    });
    editBox.replaceChildren(h('h3', null, t('book.editTitle')), form.el);
    editBox.hidden = false;
    fieldsBox.hidden = true;
    actionsRow.hidden = true;
    edit.setAttribute('aria-expanded', 'true');
    form.inputs.isbn.focus();
  });

  pause.addEventListener('click', () =>
    runAction(pause, actionMsg, async () => {
      const resume = pause.dataset.action === 'resume';
      const res = await postJson(resume ? '/api/goods/resume' : '/api/goods/pause', { ids: [id] }, 'wait.bulk');
      const result = res.data?.results?.[0]?.result;
      if (result === 'notFound') return t('book.notFound', { id });
      await reload();
      return t(resume ? 'book.resumed' : 'book.paused');
    }),
  );

  // A delete asks first, naming the book; only a yes sends it.
  remove.addEventListener('click', async () => {
    const name = bookLabel(current);
    const yes = await confirmDialog({
      title: t('book.deleteTitle', { name, id }),
      body: h('p', null, t('book.deleteText', { outId: current.outId || '—' })),
      confirmLabel: t('book.deleteConfirm'),
    });
    if (!yes) {
      actionMsg.info(t('book.deleteCancelled'));
      return;
    }
    await runAction(remove, actionMsg, async () => {
      const res = await postJson('/api/goods/delete', { ids: [id] }, 'wait.delete');
      if (res.data?.results?.[0]?.result !== 'deleted') return t('book.notFound', { id });
      // Nothing of the book is left to show: the page says what went and leads back to the list.
      if (chart) chart.destroy();
      chart = null;
      const done = messageBox();
      root.replaceChildren(
        h('p', null, h('a', { href: '#/books' }, `← ${t('book.backToList')}`)),
        h('h1', null, t('book.deletedTitle', { id })),
        done.el,
      );
      done.ok(t('book.deleted', { name, id }));
      return '';
    });
  });
  requeue.addEventListener('click', () =>
    runAction(requeue, actionMsg, async () => {
      const res = await postJson('/api/goods/requeue', { id }, 'wait.requeue');
      await reload();
      const d = res.data || {};
      return d.keepsPrice ? t('book.requeuedKeeps', { v: money(d.finalPrice) }) : t('book.requeued');
    }),
  );
  resend.addEventListener('click', () =>
    runAction(resend, actionMsg, async () => {
      let res;
      try {
        res = await postJson('/api/goods/callback/resend', { id }, 'wait.resend');
      } finally {
        // A refused callback (code 502) is noted in the decision too.
        await reload();
      }
      const d = res.data || {};
      // The shop's answer and the cents sent are in the decision's technical details.
      const sale = d.salePrice === null || d.salePrice === undefined ? '—' : money(d.salePrice / 100);
      return t('book.resent', { sale });
    }),
  );

  draw(detail.data);
  root.append(
    heading,
    msg.el,
    heldBox,
    pausedNote,
    section(
      t('book.fields'),
      fieldsBox,
      editBox,
      actionsRow,
      actionMsg.el,
    ),
    section(t('book.chart'), chartBox),
    recordsBox,
  );
  return () => chart && chart.destroy();
}
