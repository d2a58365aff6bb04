// A registration's fields, one real search now, and the decision a cycle would take, shown as on
// the book page. Nothing is stored or sent.
import { t } from '../i18n.js';
import { postJson } from '../api.js';
import { h, section, formView, checkAmount, checkWhole } from '../parts.js';
import { decisionView } from '../decision.js';
import { tokenMap } from './book.js';

export async function render(root) {
  const result = h('div', { 'aria-live': 'polite' });
  const label = (key) => t(`book.${key}`);
  const needTerm = (v, all) => (!all.isbn && !all.bookName ? t('preview.needTerm') : null);
  const form = formView({
    submitLabel: t('preview.run'),
    fields: [
      { name: 'isbn', label: label('isbn'), inputmode: 'numeric', check: needTerm },
      { name: 'bookName', label: label('bookName') },
      { name: 'author', label: label('author') },
      { name: 'publishing', label: label('publishing') },
      { name: 'quality', label: label('quality') },
      { name: 'queryIndex', label: label('queryIndex'), inputmode: 'numeric', hint: t('settings.queryIndexHint'), check: checkWhole(label('queryIndex'), { required: false }) },
      { name: 'placeholderDownPrice', label: label('placeholderDownPrice'), inputmode: 'decimal', check: checkAmount(label('placeholderDownPrice'), { required: false }) },
      { name: 'minShippingFee', label: label('minShippingFee'), inputmode: 'decimal', check: checkAmount(label('minShippingFee'), { required: false }) },
      { name: 'minPrice', label: label('minPrice'), inputmode: 'decimal', check: checkAmount(label('minPrice'), { required: false }) },
    ],
    onSubmit: async (v) => {
      result.replaceChildren();
      const body = {};
      for (const k of ['isbn', 'bookName', 'author', 'publishing', 'quality']) if (v[k]) body[k] = v[k];
      if (v.queryIndex) body.queryIndex = Number(v.queryIndex);
      for (const k of ['placeholderDownPrice', 'minShippingFee', 'minPrice']) if (v[k]) body[k] = Number(v[k]);
      const [res, tokens] = await Promise.all([postJson('/api/goods/preview', body, 'wait.preview'), tokenMap()]);
      result.replaceChildren(
        section(
          t('preview.result'),
          h('p', { class: 'msg msg-info', 'data-preview-note': '' }, t('preview.note')),
          decisionView(res.data, { queryIndex: body.queryIndex ?? 0, tokens, open: true }),
        ),
      );
      return null;
    },
  });
  root.append(h('h1', null, t('preview.title')), section(t('preview.title'), h('p', { class: 'muted' }, t('preview.intro')), form.el), result);
}
