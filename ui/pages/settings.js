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

// The settings are read through the get route. When it fails (a broken config.yaml, say), the
// service's message stands above the form and the form is still shown, empty: the set route keeps
// whatever it is not sent, so only the fields filled in are sent and the seller can always put
// the settings right here.
async function readSettings() {
  return (await get('/api/config/price/get', null, 'wait.settings')).data;
}

export async function render(root) {
  const msg = messageBox();
  root.append(h('h1', null, t('settings.title')), msg.el);
  let data = null;
  const read = async () => {
    try {
      data = await readSettings();
      msg.clear();
    } catch (e) {
      data = null;
      msg.error(e.message);
    }
  };
  await read();
  const shown = (field) => {
    if (!data) return '';
    return field === 'query_index' ? String(data[names[field]]) : money(data[names[field]]);
  };
  const known = () => Object.fromEntries(Object.keys(names).map((f) => [f, shown(f)]));
  let saved = known();
  const label = (key) => t(`settings.${key}`);
  // With nothing read, an empty field means "leave it as it is".
  const required = data !== null;
  const unread = h('p', { class: 'muted', hidden: required }, t('settings.unread'));
  const form = formView({
    submitLabel: t('settings.save'),
    fields: [
      { name: 'new_price', label: label('newPrice'), value: saved.new_price, inputmode: 'decimal', hint: t('settings.newPriceHint'), check: checkAmount(label('newPrice'), { required }) },
      { name: 'placeholder_down_price', label: label('placeholderDownPrice'), value: saved.placeholder_down_price, inputmode: 'decimal', hint: t('settings.defaultHint'), check: checkAmount(label('placeholderDownPrice'), { required }) },
      { name: 'min_shipping_fee', label: label('minShippingFee'), value: saved.min_shipping_fee, inputmode: 'decimal', hint: t('settings.defaultHint'), check: checkAmount(label('minShippingFee'), { required }) },
      { name: 'min_price', label: label('minPrice'), value: saved.min_price, inputmode: 'decimal', hint: t('settings.defaultHint'), check: checkAmount(label('minPrice'), { required }) },
      { name: 'query_index', label: label('queryIndex'), value: saved.query_index, inputmode: 'numeric', hint: `${t('settings.queryIndexHint')}; ${t('settings.defaultHint')}`, check: checkWhole(label('queryIndex'), { required }) },
    ],
    onSubmit: async (v) => {
      const changed = Object.fromEntries(
        Object.entries(v)
          .filter(([k, x]) => x !== '' && (saved[k] === '' || Number(x) !== Number(saved[k])))
          .map(([k, x]) => [k, String(Number(x))]),
      );
      if (!Object.keys(changed).length) return t('settings.unchanged');
      await postForm('/api/config/price/set', changed, 'wait.settingsSave');
      // Read back what the service now holds, so the form shows what is in force; when the read
      // still fails, the fields keep what was just saved.
      await read();
      if (data) {
        saved = known();
        for (const [f, x] of Object.entries(saved)) form.inputs[f].value = x;
        unread.hidden = true;
      } else {
        saved = { ...saved, ...changed };
      }
      showService();
      return t('settings.saved');
    },
  });
  const service = h('div');
  const showService = () => {
    service.replaceChildren();
    if (!data) return;
    service.append(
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
  };
  showService();
  root.append(section(t('settings.price'), h('p', { class: 'muted' }, t('settings.intro')), unread, form.el), service);
}
