// One book: its fields, its actions (reprice now, resend the callback), its final price over time
// and every decision newest first, each explained step by step.
import { t } from '../i18n.js';
import { get, postJson } from '../api.js';
import { h, section, messageBox, statusBadge, fieldList, runAction } from '../parts.js';
import { money, timeEl, parseTime, shortTime } from '../format.js';
import { decisionView } from '../decision.js';
import { priceChart } from '../charts.js';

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
  const g = detail.data.goods;
  const records = detail.data.records || [];

  const actionMsg = messageBox();
  const requeue = h('button', { type: 'button', class: 'primary' }, t('book.requeue'));
  const resend = h('button', { type: 'button' }, t('book.resend'));
  requeue.addEventListener('click', () =>
    runAction(requeue, actionMsg, async () => {
      await postJson('/api/goods/requeue', { id }, 'wait.requeue');
      // The status changed: show the row as it is now, and keep the result line.
      const fresh = await get('/api/goods/detail', { id }, 'wait.detail');
      fieldsBox.replaceChildren(fields(fresh.data.goods));
      return t('book.requeued');
    }),
  );
  resend.addEventListener('click', () =>
    runAction(resend, actionMsg, async () => {
      const res = await postJson('/api/goods/callback/resend', { id }, 'wait.resend');
      const d = res.data || {};
      return t('book.resent', { status: d.callbackStatus ?? '—', sale: d.salePrice ?? '—', cost: d.cost ?? '—' });
    }),
  );

  const fieldsBox = h('div', null, fields(g));
  const chart = chartOf(records);
  const list = h('div');
  const shown = records.map((r, i) => decisionView(r, { queryIndex: g.queryIndex, tokens, open: i === 0 }));
  list.append(...shown);

  root.append(
    h('h1', null, g.bookName ? `${g.bookName}` : t('book.title', { id }), ' ', h('span', { class: 'muted' }, `#${g.id}`)),
    msg.el,
    section(t('book.fields'), fieldsBox, h('div', { class: 'actions-row' }, requeue, resend, h('span', { class: 'spacer' })), actionMsg.el),
    section(t('book.chart'), chart.el),
    section(
      t('book.records', { n: records.length }),
      records.length ? list : h('p', { class: 'empty' }, t('book.noRecords')),
    ),
  );
  return () => chart.destroy();
}
