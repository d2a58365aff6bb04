// One decision record, top to bottom: the outcome in one line, the formula with its numbers, the
// listings seen with the chosen one marked, whether the shop has the price, and folded away the
// technical details (account token masked, search address, status, what the shop was sent). Used by the book page and the preview alike.
import { t } from './i18n.js';
import { h, dataTable, fieldList, newId } from './parts.js';
import { money, cents, timeEl, millis } from './format.js';

// The colour of a decision: success only for a price found on the marketplace; a fallback price
// is a warning, whatever else failed an error.
const tone = (outcome) => (outcome === 'priced' ? 'ok' : outcome === 'fallback' || outcome === 'held' ? 'warn' : 'bad');

// Why the search gave no listing, in words: the marketplace's own message when it refused.
export function searchFailureText(r) {
  if (!r.searchFailure) return null;
  if (r.searchFailure === 'refused') return t('decision.refusedBy', { m: r.refusal?.message || r.error || '' });
  return t(`searchFailure.${r.searchFailure}`);
}

export function outcomeLine(r, tag = 'p') {
  const when = timeEl(r.startedAt);
  const cause = searchFailureText(r);
  const kept = r.keptPrice !== null && r.keptPrice !== undefined ? t('decision.kept', { v: money(r.keptPrice) }) : null;
  if (r.outcome === 'priced')
    return h(tag, { class: 'outcome ok' }, h('strong', null, `${t('outcome.priced')} ${money(r.finalPrice)}`), ' · ', when);
  if (r.outcome === 'fallback')
    return h(
      tag,
      { class: 'outcome warn' },
      h('strong', null, `${t('outcome.fallback')} ${money(r.finalPrice)}`),
      cause ? [' · ', h('span', { class: 'bad' }, cause)] : null,
      ' · ',
      when,
    );
  // A price the guard rails held: what it would have been, why, and what the seller answered.
  if (r.outcome === 'held')
    return h(
      tag,
      { class: 'outcome warn' },
      h('strong', null, `${t('outcome.held')} ${money(r.finalPrice)}`),
      r.holdReason ? [' · ', h('span', { class: 'warn' }, r.holdReason)] : null,
      r.review ? [' · ', t(`review.state.${r.review}`)] : null,
      ' · ',
      when,
    );
  const label = r.outcome === 'refused' ? cause : t(`outcome.${r.outcome}`);
  const detail = r.outcome === 'refused' ? null : cause || r.error;
  return h(
    tag,
    { class: 'outcome bad' },
    h('strong', null, detail ? `${label}: ${detail}` : label),
    kept ? [' · ', h('span', { class: 'kept' }, kept)] : null,
    ' · ',
    when,
  );
}

function num(value, name, extraClass) {
  return h('span', { class: `term ${extraClass || ''}`, title: name }, money(value));
}

function formula(r) {
  const steps = [];
  if (r.price !== null && r.price !== undefined) {
    steps.push(
      num(r.price, t('book.price')),
      ' + ',
      num(r.shippingFee ?? 0, t('book.shippingFee')),
      ' − ',
      num(r.placeholderDownPrice, t('book.placeholderDownPrice')),
      ' − ',
      num(r.minShippingFee, t('book.minShippingFee')),
      ' = ',
      num(r.total, t('decision.sum')),
      ' → ',
      h(
        'span',
        { class: r.floorApplied ? 'floor applied' : 'floor' },
        `${t('decision.floor', { v: money(r.minPrice) })} ${t(r.floorApplied ? 'decision.floorApplied' : 'decision.floorNot')}`,
      ),
    );
    if (r.outcome === 'priced') steps.push(' → ', h('strong', { class: 'term' }, money(r.finalPrice)));
    if (r.outcome === 'held') steps.push(' → ', h('strong', { class: 'term warn' }, t('decision.heldStep', { v: money(r.finalPrice) })));
  } else {
    const why = r.searchFailure ? t(`decision.noFormula.${r.searchFailure}`) : t('decision.noFormula');
    steps.push(h('span', { class: r.searchFailure ? 'bad' : 'muted' }, why), ' ');
  }
  // A fallback below the book's floor was raised to the floor (the formula's floor shows its own).
  if (r.outcome === 'fallback' && r.floorApplied && (r.price === null || r.price === undefined))
    steps.push(' ', h('strong', { class: 'floor applied' }, t('decision.fallbackFloored', { v: money(r.finalPrice) })));
  else if (r.outcome === 'fallback') steps.push(' ', h('strong', null, t('decision.fallbackStep', { v: money(r.finalPrice) })));
  else if (r.outcome !== 'priced' && r.outcome !== 'held' && r.finalPrice !== null && r.finalPrice !== undefined)
    steps.push(' ', h('span', { class: 'bad' }, t('decision.unusable', { v: money(r.finalPrice) })));
  return h(
    'div',
    { class: 'formula-box' },
    h('p', { class: 'formula' }, steps),
    r.price !== null && r.price !== undefined ? h('p', { class: 'hint' }, t('decision.formulaLegend')) : null,
  );
}

function pickNote(r, queryIndex, shown) {
  const n = r.chosenPosition;
  if (n === null || n === undefined) return null;
  if (n > shown) return t('decision.pickBeyond', { n, shown });
  if (queryIndex === undefined || queryIndex === null || queryIndex === n) return t('decision.pickNth', { n });
  return t('decision.pickLast', { q: queryIndex, n });
}

function listings(r, queryIndex) {
  const rows = Array.isArray(r.listings) ? r.listings : [];
  const note = pickNote(r, queryIndex, rows.length);
  const table = dataTable({
    label: t('decision.listings'),
    empty: t('decision.noListings'),
    rowClass: (l) => (l.position === r.chosenPosition ? 'chosen' : null),
    columns: [
      {
        label: t('decision.pos'),
        num: true,
        cell: (l) =>
          l.position === r.chosenPosition ? h('span', null, `${l.position} `, h('span', { class: 'tag' }, t('decision.chosen'))) : l.position,
      },
      { label: t('decision.title2'), cell: (l) => l.title, class: 'wrap' },
      { label: t('decision.shop'), class: 'wrap', cell: (l) => l.shopName || '—' },
      { label: t('decision.quality'), cell: (l) => l.quality || '—' },
      { label: t('col.isbn'), wide: true, cell: (l) => l.isbn },
      { label: t('decision.price'), num: true, cell: (l) => money(l.price) },
      { label: t('decision.shipping'), num: true, cell: (l) => money(l.shippingFee) },
      { label: t('decision.sum'), num: true, cell: (l) => money(l.price + (l.shippingFee ?? 0)) },
    ],
    rows,
  });
  return h('div', null, h('h4', null, t('decision.listings')), note ? h('p', { class: 'pick' }, note) : null, table);
}

function tokenText(id, tokens) {
  if (id === null || id === undefined) return t('decision.noToken');
  const tok = tokens && tokens.get(id);
  if (!tok) return t('decision.tokenGone', { id });
  return `#${id} ${tok.username} ${tok.token}`;
}

// Whether the shop has the price, in words; what was sent and how the shop answered are details.
function shopSyncText(r) {
  if (!r.callback) return r.preview ? t('callback.preview') : t('callback.none');
  return t(`callback.${r.callback}`);
}

const sentText = (r) => `sale_price=${cents(r.salePrice)}, cost=${cents(r.cost)}`;

// What a seller never needs to read to know what happened: the account's token, the search
// address, the HTTP status, the time taken, what the shop was sent and how it answered, and the
// raw errors. Folded, and each said once.
function technicalDetails(r, tokens) {
  const pairs = [
    [t('decision.token'), tokenText(r.tokenId, tokens)],
    [t('decision.url'), r.searchUrl ? h('code', { class: 'url' }, r.searchUrl) : '—'],
    [t('decision.httpStatus'), r.httpStatus || '—'],
    [t('decision.duration'), millis(r.durationMs)],
  ];
  // The refusal's message and an error without a known cause are the outcome line's own words.
  if (r.refusal) pairs.push([t('decision.market'), `status ${r.refusal.status}, ${r.refusal.errType || '—'}`]);
  const lineSaysError = !['priced', 'fallback', 'held', 'refused'].includes(r.outcome) && !searchFailureText(r);
  if (r.error && !lineSaysError && !(r.refusal && !r.refusal.message)) pairs.push([t('decision.error'), r.error]);
  if (r.salePrice !== null && r.salePrice !== undefined) pairs.push([t('decision.sent'), sentText(r)]);
  if (r.callbackStatus !== null && r.callbackStatus !== undefined) pairs.push([t('decision.shopAnswer'), r.callbackStatus]);
  if (r.callbackError) pairs.push([t('decision.shopError'), r.callbackError]);
  return h('details', { class: 'tech' }, h('summary', null, t('common.techDetails')), fieldList(pairs));
}

// The whole view of one record. opts: queryIndex (the book's, for the pick note), tokens (id ->
// health entry with the masked token), open (shown unfolded), heading (the summary's text).
export function decisionView(r, opts = {}) {
  const id = newId('dec');
  const body = h(
    'div',
    { class: 'decision-body' },
    h('h4', null, t('decision.formula')),
    formula(r),
    listings(r, opts.queryIndex),
    h('h4', null, t('decision.callback')),
    h('p', { class: `sync ${r.callback === 'failed' || r.callback === 'given_up' ? 'bad' : ''}` }, shopSyncText(r)),
    technicalDetails(r, opts.tokens),
  );
  return h(
    'details',
    { class: `decision is-${tone(r.outcome)}`, open: opts.open || null, 'data-record': r.id, id },
    h('summary', null, h('span', { class: 'rec-id' }, t('decision.title', { id: r.id })), ' ', outcomeLine(r, 'span')),
    body,
  );
}
