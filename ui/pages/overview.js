// What needs the seller now, first; then whether all is well at a glance: the books by status, the timer and the time left, the tokens, the
// results of the last hour and day with a chart per hour, and the latest decisions.
import { t, lang } from '../i18n.js';
import { get, postJson } from '../api.js';
import { h, fill, section, dataTable, messageBox, statusBadge, outcomeBadge, fieldList, runAction } from '../parts.js';
import { searchFailureText } from '../decision.js';
import { money, timeEl, parseTime, relative, duration, integer, shortTime } from '../format.js';
import { hourlyChart } from '../charts.js';

const REFRESH_MS = 15000;
const LATEST = 10;

function countsTable(c) {
  const row = (status, count, note, filter, href) => ({ status, count, note, filter, href });
  const rows = [
    row('waiting', c.waiting, null, 'waiting'),
    row('failing', c.failing, t('overview.failingNote'), 'failing'),
    row('priced', c.priced, null, 'priced'),
    row('dueForRepricing', c.dueForRepricing, t('overview.dueNote'), null),
    // The service names them only while some book is paused.
    row('paused', c.paused ?? 0, t('overview.pausedNote'), 'paused'),
    // Only with a guard rail set does the service count them.
    c.held !== undefined ? row('held', c.held, t('overview.heldNote'), 'held', '#/review') : null,
    row('total', c.total, null, 'all'),
  ];
  return dataTable({
    label: t('overview.counts'),
    columns: [
      {
        label: t('overview.status'),
        cell: (r) =>
          r.filter
            ? h('a', { href: r.href || `#/books?status=${r.filter}` }, statusBadge(r.status))
            : statusBadge(r.status),
      },
      { label: t('overview.count'), num: true, cell: (r) => h('span', { 'data-count': r.status }, integer(r.count)) },
      { label: '', cell: (r) => (r.note ? h('span', { class: 'muted' }, r.note) : '') },
    ],
    rows: rows.filter(Boolean),
  });
}

// An attention item in the console's language, from its kind and figures (the service's own
// sentence is what the alerts carry). Raw words (the marketplace's, a shop's error, a robot's
// refusal) are not the first thing a seller reads: they fold away under the technical details.
function attentionText(it) {
  const f = it.figures || {};
  const kind = it.kind === 'shop_failing' && !(f.failedInARow >= 3) ? 'shop_given_up' : it.kind;
  const text = t(`attention.${kind}`, {
    ...f,
    book: f.bookName ? (lang() === 'zh' ? `《${f.bookName}》` : f.bookName) : `#${f.goodsId}`,
    from: f.from !== undefined ? money(f.from) : '',
    to: f.to !== undefined ? money(f.to) : '',
    percent: f.percent !== undefined ? Math.round(Math.abs(f.percent)) : '',
    dir: f.percent > 0 ? t('attention.up') : t('attention.down'),
    free: f.freeBytes !== undefined ? integer(Math.floor(f.freeBytes / 1048576)) : '',
  });
  // An item of a kind this page does not know yet: the service's own sentence.
  return text === `attention.${kind}` ? it.message : text;
}

function attentionDetails(it) {
  const f = it.figures || {};
  const raw = [
    [t('attention.marketSaid'), f.marketMessage],
    [t('attention.lastError'), f.lastError],
    [t('attention.robotSaid'), f.detail],
  ].filter(([, v]) => v);
  if (!raw.length) return null;
  return h('details', { class: 'tech' }, h('summary', null, t('common.techDetails')), fieldList(raw));
}

// The shop's missing prices are sent again from here, through the service's resend.
function resendFailedButton(reload) {
  const msg = messageBox();
  const button = h('button', { type: 'button', class: 'primary', 'data-resend-failed': '' }, t('attention.action.shop_failing'));
  button.addEventListener('click', () =>
    runAction(button, msg, async () => {
      const r = await postJson('/api/goods/callback/resend-failed', {}, 'wait.resend');
      setTimeout(reload, 1500);
      return t('attention.resent', r.data);
    }),
  );
  return [button, msg.el];
}

// The attention list: one line each, most urgent first, with the one action that fixes it; one
// calm line when all is well.
function attentionList(items, reload) {
  if (!items.length) return h('p', { class: 'msg msg-ok', 'data-attention': 0 }, t('attention.allWell'));
  const now = Date.now();
  return h(
    'ul',
    { class: 'attention', 'data-attention': items.length, 'aria-label': t('attention.title') },
    items.map((it) => {
      const since = parseTime(it.since);
      return h(
        'li',
        { class: `att att-${it.severity}`, 'data-kind': it.kind },
        h('span', { class: 'att-text' }, attentionText(it)),
        since ? h('span', { class: 'muted' }, ` · ${relative((since.getTime() - now) / 1000)}`) : null,
        ' ',
        it.kind === 'shop_failing'
          ? resendFailedButton(reload)
          : h('a', { href: it.action, class: 'att-action' }, `${t(`attention.action.${it.kind}`)} →`),
        attentionDetails(it),
      );
    }),
  );
}

function timerFields(s) {
  const now = Date.now();
  const next = parseTime(s.nextTick);
  const pending = s.counts.waiting + s.counts.dueForRepricing;
  return fieldList([
    [
      t('overview.nextTick'),
      next ? h('span', null, timeEl(s.nextTick, true), ` (${relative((next.getTime() - now) / 1000)})`) : t('overview.noTimer'),
    ],
    [t('overview.eta'), pending > 0 ? h('span', { 'data-eta': s.etaSeconds }, relative(s.etaSeconds), ` (${duration(s.etaSeconds)})`) : t('overview.etaNone')],
    [t('overview.interval'), t('overview.intervalText', { timer: s.timerSeconds, rate: s.rateLimitSeconds })],
    [
      t('overview.tokens'),
      s.enabledTokens > 0 ? String(s.enabledTokens) : h('span', { class: 'warn' }, '0'),
    ],
    // Set only with token_rest_minutes: every account was refused and rests, so nothing is searched.
    ...(s.allTokensRestingUntil
      ? [[
          t('overview.searching'),
          h(
            'span',
            { class: 'bad', 'data-all-resting': '' },
            t('overview.allResting'),
            ' ',
            timeEl(s.allTokensRestingUntil, true),
            ' ',
            h('a', { href: '#/tokens' }, `${t('tokens.relogin')} →`),
          ),
        ]]
      : []),
  ]);
}

function resultsTable(s) {
  return dataTable({
    label: t('overview.recent'),
    columns: [
      { label: t('overview.period'), cell: (r) => r.label },
      { label: t('overview.stored'), num: true, cell: (r) => integer(r.stored) },
      { label: t('overview.failed'), num: true, cell: (r) => (r.failed ? h('span', { class: 'bad' }, integer(r.failed)) : '0') },
    ],
    rows: [
      { label: t('overview.last1h'), ...s.last1h },
      { label: t('overview.last24h'), ...s.last24h },
    ],
  });
}

// The newest decisions of the whole stock, as /api/records gives them (newest first, no previews).
// A book deleted since its decision has no page to lead to: its id is shown with a note.
function latestTable(records) {
  const book = (r) =>
    r.bookName === null
      ? h('span', { class: 'muted' }, t('overview.bookGone', { id: r.goodsId }))
      : h('a', { href: `#/books/${r.goodsId}` }, r.bookName || `#${r.goodsId}`);
  const price = (r) => {
    if (r.finalPrice === null) return '—';
    return r.bookName === null ? money(r.finalPrice) : h('a', { href: `#/books/${r.goodsId}` }, money(r.finalPrice));
  };
  return dataTable({
    label: t('overview.latest'),
    empty: t('overview.latestEmpty'),
    columns: [
      { label: t('overview.when'), cell: (r) => timeEl(r.startedAt) },
      { label: t('overview.book'), class: 'wrap', cell: book },
      {
        label: t('overview.outcome'),
        // The cause beside a failure: the marketplace's own words when it refused.
        cell: (r) => {
          // The badge already says the marketplace refused: beside it, only what it said.
          const cause = r.outcome === 'priced' ? null : r.outcome === 'refused' ? r.refusal?.message || null : searchFailureText(r);
          return h('span', null, outcomeBadge(r.outcome), cause ? [' ', h('span', { class: 'bad' }, cause)] : null);
        },
      },
      { label: t('overview.finalPrice'), num: true, cell: price },
      { label: t('overview.callback'), wide: true, cell: (r) => (r.callback ? t(`callback.short.${r.callback}`) : '—') },
    ],
    rows: records,
  });
}

export async function render(root) {
  const msg = messageBox();
  const stamp = h('span', { class: 'muted' });
  const refresh = h('button', { type: 'button' }, t('common.refresh'));
  const body = h('div');
  root.append(h('div', { class: 'actions-row' }, h('h1', null, t('overview.title')), h('span', { class: 'spacer' }), stamp, refresh), msg.el, body);
  let chart = null;
  let timer = null;
  let gone = false;
  let refreshedAt = null;

  async function load() {
    try {
      const [stats, latest, attention] = await Promise.all([
        get('/api/stats', null, 'wait.stats'),
        get('/api/records', { limit: LATEST }, 'wait.records'),
        get('/api/attention', null, 'wait.attention'),
      ]);
      if (gone) return;
      const s = stats.data;
      msg.clear();
      if (chart) chart.destroy();
      const hours = s.hourly.map((x) => shortTime(parseTime(x.hour)).slice(6));
      chart = hourlyChart(
        t('overview.chartLabel', { stored: s.last24h.stored, failed: s.last24h.failed }),
        hours,
        [
          { label: t('overview.stored'), data: s.hourly.map((x) => x.stored), colour: '--st-priced' },
          { label: t('overview.failed'), data: s.hourly.map((x) => x.failed), colour: '--st-error' },
        ],
      );
      fill(
        body,
        section(t('attention.title'), attentionList(attention.data.items || [], load)),
        h(
          'div',
          { class: 'summary-grid' },
          section(t('overview.counts'), countsTable(s.counts)),
          section(t('overview.timer'), timerFields(s), resultsTable(s)),
        ),
        section(t('overview.chart'), chart.el),
        section(t('overview.latest'), h('div', { 'data-latest': '' }, latestTable(latest.data.items || []))),
      );
      refreshedAt = new Date();
      body.classList.remove('stale');
      stamp.classList.remove('stamp-stale');
      stamp.textContent = t('overview.refreshed', { time: shortTime(refreshedAt, true) });
    } catch (e) {
      if (gone) return;
      msg.error(e.message);
      // What is still shown is from the last answer: said in words, and dimmed.
      if (refreshedAt) {
        body.classList.add('stale');
        stamp.classList.add('stamp-stale');
        stamp.textContent = t('overview.stale', { time: shortTime(refreshedAt, true) });
      }
    }
  }

  refresh.addEventListener('click', load);
  await load();
  timer = setInterval(load, REFRESH_MS);
  return () => {
    gone = true;
    clearInterval(timer);
    if (chart) chart.destroy();
  };
}
