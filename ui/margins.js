// Setting the margins of many books at once: the new values, then the what-if (what the decision
// makes of each book's newest recorded listings with them: how many prices move, up and down, the
// sums, the largest moves), and only then the change itself. Used by the books page's action bar.
import { t } from './i18n.js';
import { postJson, routeMissing } from './api.js';
import { h, fill, formView, dataTable, messageBox, fieldList, runAction, checkAmount, checkWhole, newId } from './parts.js';
import { money, integer } from './format.js';

// The members of the what-if's "set", which the update takes by the same names.
const members = ['minPrice', 'placeholderDownPrice', 'minShippingFee', 'queryIndex'];

// A difference of money with its sign; less than a cent is none (never "-0.00").
const signed = (x) => (Math.abs(x) < 0.005 ? money(0) : x > 0 ? `+${money(x)}` : money(x));
const percent = (x) => (x === null || x === undefined ? '—' : `${x > 0 ? '+' : ''}${Number(x).toFixed(1)}%`);

// One bucket of the changes in percent; an open end has no number.
function bucketText(b) {
  const p = (x) => `${x > 0 ? '+' : ''}${x}%`;
  if (b.from === null && b.to === null) return t('whatif.anyChange');
  if (b.from === null) return t('whatif.below', { to: p(b.to) });
  if (b.to === null) return t('whatif.from', { from: p(b.from) });
  return `${p(b.from)} … ${p(b.to)}`;
}

function histogram(buckets) {
  const most = Math.max(1, ...buckets.map((b) => b.count));
  return dataTable({
    label: t('whatif.histogram'),
    columns: [
      { label: t('whatif.range'), num: true, cell: bucketText },
      { label: t('whatif.count'), num: true, cell: (b) => integer(b.count) },
      {
        label: '',
        class: 'hbar-cell',
        cell: (b) => {
          const bar = h('span', { class: 'hbar', 'aria-hidden': 'true' });
          bar.style.width = `${Math.round((b.count / most) * 100)}%`;
          return bar;
        },
      },
    ],
    rows: buckets,
  });
}

function largest(moves) {
  return dataTable({
    label: t('whatif.largest'),
    empty: t('whatif.noMoves'),
    columns: [
      { label: t('col.book'), class: 'wrap', cell: (m) => h('a', { href: `#/books/${m.id}` }, m.bookName || `#${m.id}`) },
      { label: t('whatif.current'), num: true, cell: (m) => money(m.current) },
      { label: t('whatif.proposed'), num: true, cell: (m) => h('strong', null, money(m.proposed)) },
      {
        label: t('whatif.change'),
        num: true,
        cell: (m) => h('span', { class: m.changePercent < 0 ? 'bad' : null }, percent(m.changePercent)),
      },
      { label: t('whatif.why'), class: 'wrap', wide: true, cell: (m) => m.why || '—' },
    ],
    rows: moves,
  });
}

// The what-if's answer, top to bottom: how many prices move and which way, what it rests on, the
// sums, the spread of the changes and the largest moves.
export function whatifView(d) {
  return h(
    'div',
    { class: 'whatif', 'data-whatif': '', 'data-matched': d.matched, 'data-changed': d.changed, 'data-up': d.up, 'data-down': d.down },
    h(
      'p',
      { class: 'big' },
      d.changed
        ? t('whatif.summary', { changed: integer(d.changed), up: integer(d.up), down: integer(d.down) })
        : t('whatif.noChange'),
    ),
    h('p', { class: 'muted' }, t('whatif.basis', { matched: integer(d.matched), withListings: integer(d.withListings) })),
    fieldList([
      [t('whatif.sumBefore'), money(d.sumBefore)],
      [t('whatif.sumAfter'), money(d.sumAfter)],
      [t('whatif.sumDiff'), h('span', { 'data-sum-diff': '' }, signed(d.sumAfter - d.sumBefore))],
    ]),
    d.histogram && d.histogram.length ? [h('h3', null, t('whatif.histogram')), histogram(d.histogram)] : null,
    h('h3', null, t('whatif.largest')),
    largest(d.largest || []),
  );
}

// The panel. selection() gives the books chosen now ({ids} or {filter}); words says it in words.
// onDone(text) runs after the change was made, onClose when the seller closes the panel.
export function marginsPanel({ selection, count, words, onDone, onClose }) {
  const label = (k) => t(`book.${k}`);
  const headingId = newId('margins');
  const heading = h('h2', { id: headingId });
  const chosen = h('p', { class: 'muted', 'data-margins-for': '' });
  const result = h('div', { 'data-margins-result': '' });
  const applyMsg = messageBox();
  let n = count;
  const setHeading = (c, w) => {
    n = c;
    heading.textContent = t('bulk.marginsTitle');
    chosen.textContent = t('bulk.marginsFor', { words: w });
  };
  setHeading(count, words);

  const close = h('button', { type: 'button' }, t('common.close'));
  close.addEventListener('click', onClose);
  const form = formView({
    submitLabel: t('bulk.whatifRun'),
    className: 'margins-form',
    extraActions: [close],
    apiNames: Object.fromEntries(members.map((m) => [`set.${m}`, m])),
    fields: [
      ...members.map((m) => ({
        name: m,
        label: label(m),
        inputmode: m === 'queryIndex' ? 'numeric' : 'decimal',
        check: m === 'queryIndex' ? checkWhole(label(m), { required: false }) : checkAmount(label(m), { required: false }),
      })),
      { name: 'requeue', type: 'checkbox', label: t('bulk.marginsRequeue'), hint: t('bulk.marginsRequeueHint') },
    ],
    onSubmit: async (v) => {
      invalidate();
      const set = {};
      for (const m of members) if (v[m] !== '') set[m] = Number(v[m]);
      if (!Object.keys(set).length) throw new Error(t('bulk.marginsEmpty'));
      if (!n) throw new Error(t('bulk.noneChosen'));
      const sel = selection();
      let view;
      let matched;
      try {
        const res = await postJson('/api/goods/whatif', { ...sel, set }, 'wait.whatif');
        matched = res.data.matched;
        view = whatifView(res.data);
      } catch (e) {
        if (!routeMissing(e)) throw e;
        // A service without the what-if: at least how many books the change takes, from a dry run.
        const dry = await postJson('/api/goods/update', { ...sel, ...set, dryRun: true }, 'wait.bulk');
        matched = dry.data.matched;
        view = h('p', { class: 'msg msg-info', 'data-whatif-missing': '' }, t('whatif.missing', { n: integer(matched) }));
      }
      const apply = h('button', { type: 'button', class: 'primary', 'data-apply-margins': '' }, t('bulk.marginsApply', { n: integer(matched) }));
      apply.disabled = matched === 0;
      apply.addEventListener('click', () =>
        runAction(apply, applyMsg, async () => {
          const body = { ...sel, ...set };
          if (form.inputs.requeue.checked) body.requeue = true;
          const res = await postJson('/api/goods/update', body, 'wait.bulk');
          const d = res.data || {};
          const same = (d.results || []).filter((r) => r.result === 'unchanged').length;
          const gone = (d.results || []).filter((r) => r.result === 'notFound').length;
          const text = [
            t('bulk.updated', { n: integer(d.matched) }),
            same ? t('bulk.unchanged', { n: integer(same) }) : '',
            gone ? t('bulk.gone', { n: integer(gone) }) : '',
            body.requeue ? t('bulk.updatedRequeued') : '',
          ];
          await onDone(text.filter(Boolean).join(' '));
          return '';
        }),
      );
      fill(result, view, h('div', { class: 'actions-row confirm-row' }, apply), applyMsg.el);
      return '';
    },
  });
  // A what-if holds for the values and the books it was made for: a change of either takes it
  // away, so the seller never confirms figures that no longer apply.
  function invalidate() {
    result.replaceChildren();
    applyMsg.clear();
  }
  for (const m of members) form.inputs[m].addEventListener('input', invalidate);

  const el = h(
    'section',
    { class: 'margins-panel', 'aria-labelledby': headingId, 'data-margins': '' },
    heading,
    chosen,
    h('p', { class: 'muted' }, t('bulk.marginsIntro')),
    form.el,
    result,
  );
  return {
    el,
    focus: () => form.inputs.minPrice.focus(),
    selectionChanged: (c, w) => {
      setHeading(c, w);
      invalidate();
    },
  };
}
