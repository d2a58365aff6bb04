// The five price settings through the settings routes. The set route takes any text (what does not
// read as a number becomes 0), so every field is checked here before anything is sent.
import { t } from '../i18n.js';
import { get, postForm } from '../api.js';
import { h, section, formView, messageBox, fieldList, checkAmount, checkWhole } from '../parts.js';
import { money } from '../format.js';

// form field -> the reply's member
const names = {
  new_price: 'NewPrice',
  placeholder_down_price: 'PlaceholderDownPrice',
  min_shipping_fee: 'MinShippingFee',
  min_price: 'MinPrice',
  query_index: 'QueryIndex',
};

export async function render(root) {
  const msg = messageBox();
  root.append(h('h1', null, t('settings.title')), msg.el);
  let data;
  try {
    data = (await get('/api/config/price/get', null, 'wait.settings')).data;
  } catch (e) {
    msg.error(e.message);
    return;
  }
  const shown = (field) => (field === 'query_index' ? String(data[names[field]]) : money(data[names[field]]));
  let saved = Object.fromEntries(Object.keys(names).map((f) => [f, shown(f)]));
  const label = (key) => t(`settings.${key}`);
  const form = formView({
    submitLabel: t('settings.save'),
    fields: [
      { name: 'new_price', label: label('newPrice'), value: saved.new_price, inputmode: 'decimal', hint: t('settings.newPriceHint'), check: checkAmount(label('newPrice')) },
      { name: 'placeholder_down_price', label: label('placeholderDownPrice'), value: saved.placeholder_down_price, inputmode: 'decimal', check: checkAmount(label('placeholderDownPrice')) },
      { name: 'min_shipping_fee', label: label('minShippingFee'), value: saved.min_shipping_fee, inputmode: 'decimal', check: checkAmount(label('minShippingFee')) },
      { name: 'min_price', label: label('minPrice'), value: saved.min_price, inputmode: 'decimal', check: checkAmount(label('minPrice')) },
      { name: 'query_index', label: label('queryIndex'), value: saved.query_index, inputmode: 'numeric', hint: t('settings.queryIndexHint'), check: checkWhole(label('queryIndex')) },
    ],
    onSubmit: async (v) => {
      const changed = Object.fromEntries(
        Object.entries(v)
          .filter(([k, x]) => Number(x) !== Number(saved[k]))
          .map(([k, x]) => [k, String(Number(x))]),
      );
      if (!Object.keys(changed).length) return t('settings.unchanged');
      await postForm('/api/config/price/set', changed, 'wait.settingsSave');
      // Read back what the service now holds, so the form shows what is in force.
      data = (await get('/api/config/price/get', null, 'wait.settings')).data;
      saved = Object.fromEntries(Object.keys(names).map((f) => [f, shown(f)]));
      for (const [f, x] of Object.entries(saved)) form.inputs[f].value = x;
      return t('settings.saved');
    },
  });
  root.append(
    section(t('settings.price'), h('p', { class: 'muted' }, t('settings.intro')), form.el),
    section(
      t('settings.service'),
      fieldList([
        [t('settings.port'), data.Port || '—'],
        [t('settings.timer'), String(data.TimerInterval)],
        [t('settings.rate'), String(data.APIRateLimit)],
        [t('settings.callbackUrl'), data.CallbackURL || '—'],
      ]),
    ),
  );
}
