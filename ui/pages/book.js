// One book: its fields, its actions (reprice now, resend the callback), its final price over time
// and every decision newest first, each explained step by step.
import { t } from '../i18n.js';
import { get, postJson } from '../api.js';
import { h, add, fill, section, messageBox, statusBadge, fieldList, runAction } from '../parts.js';
import { money, timeEl, parseTime, shortTime } from '../format.js';
import { decisionView } from '../decision.js';
import { priceChart } from '../charts.js';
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
  ]);
}

function chartOf(records) {
  const points = records
    .filter((r) => (r.outcome === 'priced' || r.outcome === 'fallback') && r.finalPrice !== null)
    .slice()
    .reverse();
  if (points.length < 2) return { el: h('p', { class: 'empty' }, t('book.chartFew')), destroy() {} };
  return priceChart(
    t('book.chartLabel', { n: points.length, first: money(points[0].finalPrice), last: money(points[points.length - 1].finalPrice) }),
    points.map((r) => shortTime(parseTime(r.startedAt))),
    points.map((r) => r.finalPrice),
    t('book.finalPrice'),
  );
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
  function draw({ goods: g, records = [], next = null }) {
    fill(heading, g.bookName || t('book.title', { id }), ' ', h('span', { class: 'muted' }, `#${g.id}`));
    fill(fieldsBox, fields(g));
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
      return t('book.resent', { status: d.callbackStatus ?? '—', sale: d.salePrice ?? '—', cost: d.cost ?? '—' });
    }),
  );

  draw(detail.data);
  root.append(
    heading,
    msg.el,
    heldBox,
    section(t('book.fields'), fieldsBox, h('div', { class: 'actions-row' }, requeue, resend, h('span', { class: 'spacer' })), actionMsg.el),
    section(t('book.chart'), chartBox),
    recordsBox,
  );
  return () => chart && chart.destroy();
}
