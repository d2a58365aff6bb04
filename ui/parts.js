// The parts every page is made of: an element builder, one message component, one table component
// and one form component. Text always goes in as text, never as markup.
import { t } from './i18n.js';

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'value') el.value = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  add(el, children);
  return el;
}

export function add(el, children) {
  for (const c of [children].flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

// Replaces an element's children, leaving out the empty ones (replaceChildren would write "null").
export function fill(el, ...children) {
  el.replaceChildren();
  return add(el, children);
}

let uid = 0;
export const newId = (prefix) => `${prefix}-${++uid}`;

// A status in words and in colour (never in colour alone).
export function statusBadge(status) {
  const key = `status.${status}`;
  return h('span', { class: `badge st-${status}` }, t(key));
}

// An outcome of a decision, coloured like the status it leads to.
export function outcomeBadge(outcome) {
  const cls = outcome === 'priced' ? 'st-priced' : outcome === 'fallback' || outcome === 'held' ? 'st-failing' : 'st-error';
  return h('span', { class: `badge ${cls}` }, t(`outcome.${outcome}`));
}

// One line that tells the result of an action or a load: info, ok or error. The live region reads
// it out; an error carries the service's own message.
export function messageBox() {
  const el = h('p', { class: 'msg', role: 'status', 'aria-live': 'polite', hidden: true });
  const show = (kind, text) => {
    el.hidden = !text;
    el.className = `msg msg-${kind}`;
    el.textContent = text || '';
  };
  return {
    el,
    info: (text) => show('info', text),
    ok: (text) => show('ok', text),
    error: (text) => show('error', text),
    clear: () => show('info', ''),
  };
}

const cellClass = (c) => [c.num ? 'num' : '', c.class || '', c.wide ? 'wide-only' : ''].join(' ').trim() || null;

// A table in a box of its own that scrolls sideways on a narrow screen (the page never does).
// columns: [{ label, cell(row) -> node or text, num (right-aligned), class, wide (left out on a
// narrow screen, where the columns that matter most must fit), sort ('ascending' or 'descending'
// when the rows are sorted by it, for the header's aria-sort) }]
// cards: below 600 px each row becomes a card of label–value lines, every column shown (for the
// few-row tables a seller acts on from a phone: the accounts, say).
export function dataTable({ columns, rows, caption, empty, rowClass, label, cards = false }) {
  if (!rows.length && empty) return h('p', { class: 'empty' }, empty);
  const table = h(
    'table',
    { class: cards ? 'grid cards' : 'grid' },
    caption ? h('caption', null, caption) : null,
    h('thead', null, h('tr', null, columns.map((c) => h('th', { scope: 'col', class: cellClass(c), 'aria-sort': c.sort || null }, c.label)))),
    h(
      'tbody',
      null,
      rows.map((r) =>
        h(
          'tr',
          { class: rowClass ? rowClass(r) : null },
          columns.map((c) => h('td', { class: cellClass(c), 'data-label': cards ? (typeof c.label === 'string' ? c.label : c.label.textContent) : null }, c.cell(r))),
        ),
      ),
    ),
  );
  // The box takes keyboard focus only so that a narrow screen can scroll it with the arrows.
  return h('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': label || caption || null }, table);
}

// A form with labelled fields, each checked before anything is sent; a field's error shows under
// it and in the message line. fields: [{ name, label, type, value, hint, check(value) -> error or
// null, options: [[value, text]], autocomplete, inputmode }]; a 'checkbox' field's value is true
// or false. onSubmit(values) may throw an ApiError; a message naming a field ("minPrice: ...")
// marks that field. extraActions: more buttons beside the submit one (a cancel, say).
export function formView({ fields, submitLabel, onSubmit, className, apiNames = {}, extraActions = [] }) {
  const msg = messageBox();
  const inputs = {};
  const errors = {};
  const rows = fields.map((f) => {
    const id = newId(`f-${f.name}`);
    const errId = `${id}-err`;
    const hintId = f.hint ? `${id}-hint` : null;
    let input;
    if (f.type === 'select') {
      input = h('select', { id, name: f.name }, f.options.map(([v, text]) => h('option', { value: v }, text)));
      input.value = f.value ?? '';
    } else if (f.type === 'checkbox') {
      input = h('input', { id, name: f.name, type: 'checkbox' });
      input.checked = Boolean(f.value);
    } else {
      input = h('input', {
        id,
        name: f.name,
        type: f.type || 'text',
        value: f.value ?? '',
        autocomplete: f.autocomplete || 'off',
        inputmode: f.inputmode,
        spellcheck: 'false',
      });
    }
    input.setAttribute('aria-describedby', [hintId, errId].filter(Boolean).join(' '));
    inputs[f.name] = input;
    errors[f.name] = h('span', { class: 'field-error', id: errId });
    if (f.type === 'checkbox')
      return h(
        'div',
        { class: 'field field-check' },
        h('span', { class: 'check-line' }, input, h('label', { for: id }, f.label)),
        f.hint ? h('span', { class: 'hint', id: hintId }, f.hint) : null,
        errors[f.name],
      );
    return h(
      'div',
      { class: 'field' },
      h('label', { for: id }, f.label),
      input,
      f.hint ? h('span', { class: 'hint', id: hintId }, f.hint) : null,
      errors[f.name],
    );
  });
  const button = h('button', { type: 'submit', class: 'primary' }, submitLabel);
  const form = h(
    'form',
    { class: `form ${className || ''}`, novalidate: true },
    rows,
    h('div', { class: 'actions actions-row' }, button, extraActions),
    msg.el,
  );

  const setError = (name, text) => {
    const input = inputs[name];
    if (!input) return false;
    errors[name].textContent = text || '';
    if (text) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    return true;
  };
  const values = () =>
    Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.type === 'checkbox' ? el.checked : el.value.trim()]));

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const v = values();
    let bad = 0;
    let first = null;
    for (const f of fields) {
      const err = f.check ? f.check(v[f.name], v) : null;
      setError(f.name, err);
      if (err) {
        bad += 1;
        first ??= f.name;
      }
    }
    if (bad) {
      msg.error(bad === 1 ? errors[first].textContent : t('settings.fixErrors', { n: bad }));
      inputs[first].focus();
      return;
    }
    await runAction(button, msg, async () => {
      try {
        return await onSubmit(v);
      } catch (e) {
        // The service names the field in its own words ("minPrice: ..."): mark the one it means.
        const name = e.field && (apiNames[e.field] || e.field);
        if (name && setError(name, e.message)) inputs[name].focus();
        throw e;
      }
    });
  });
  return { el: form, values, setError, inputs, msg };
}

// Runs an action behind a button: the button is disabled while it runs, the message line says it
// is working, then its result or the service's error text.
export async function runAction(button, msg, action) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  msg.info(t('common.working'));
  try {
    const text = await action();
    if (text) msg.ok(text);
    else msg.clear();
  } catch (e) {
    msg.error(e.message);
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

// A definition list of label/value pairs, for a record's fields.
export function fieldList(pairs) {
  return h(
    'dl',
    { class: 'fields' },
    pairs.map(([label, value]) => h('div', null, h('dt', null, label), h('dd', null, value ?? '—'))),
  );
}

export function section(title, ...children) {
  const id = newId('sec');
  return h('section', { 'aria-labelledby': id }, h('h2', { id }, title), children);
}

// Numbers a seller types: "12", "12.5", "12.50"; empty is left to the caller.
export function checkAmount(label, { required = true } = {}) {
  return (v) => {
    if (v === '') return required ? t('check.required', { label }) : null;
    if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(v)) return t('check.number', { label });
    const n = Number(v);
    if (n < 0) return t('check.negative', { label });
    if (n > 1e9) return t('check.tooLarge', { label });
    if (/\.\d{3,}$/.test(v)) return t('check.decimals', { label });
    return null;
  };
}

export function checkWhole(label, { required = true } = {}) {
  return (v) => {
    if (v === '') return required ? t('check.required', { label }) : null;
    if (/^-\d+$/.test(v)) return t('check.negative', { label });
    if (!/^\+?\d+$/.test(v)) return t('check.whole', { label });
    if (Number(v) > 1e9) return t('check.tooLarge', { label });
    return null;
  };
}

// A text's cap, counted in bytes of UTF-8 as the service counts it (a Chinese character is 3).
export function checkBytes(label, maxBytes) {
  return (v) => {
    const n = new TextEncoder().encode(v).length;
    return n > maxBytes ? t('check.tooLong', { label, max: maxBytes, n }) : null;
  };
}

// Asks before something that cannot be undone: a modal dialog with the question, what it does and
// two buttons; Esc or the cancel button answer no. The focus starts on cancel and goes back to
// where it was. Resolves true only for the confirm button.
export function confirmDialog({ title, body, confirmLabel }) {
  return new Promise((resolve) => {
    const opener = document.activeElement;
    const titleId = newId('confirm');
    const ok = h('button', { type: 'button', class: 'danger', 'data-confirm': '' }, confirmLabel);
    const cancel = h('button', { type: 'button', 'data-cancel': '' }, t('common.cancel'));
    const dialog = h(
      'dialog',
      { class: 'confirm-dialog', 'aria-labelledby': titleId },
      h('h2', { id: titleId }, title),
      body,
      h('div', { class: 'actions-row' }, ok, cancel),
    );
    let answer = false;
    ok.addEventListener('click', () => {
      answer = true;
      dialog.close();
    });
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (opener && document.contains(opener)) opener.focus();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// A book as the seller knows it: its title, else its ISBN, else its id.
export const bookLabel = (g) => g.bookName || g.isbn || `#${g.id}`;
