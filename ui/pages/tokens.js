// The seller's Lorvo accounts (the token pool) with each one's health, enable/disable/delete through
// the token routes, a marketplace login that adds the account's token, and folded away for technical
// users a form that adds a token pasted whole. The page never shows a token whole: the health
// route masks them, and the full list is read only to send an update. On a phone each account is a
// card.
import { t } from '../i18n.js';
import { get, postJson, postForm, ApiError } from '../api.js';
import { h, section, dataTable, messageBox, formView, outcomeBadge } from '../parts.js';
import { timeEl, integer } from '../format.js';

const required = (label) => (v) => (v ? null : t('check.required', { label }));

async function addTokens(list) {
  try {
    await postJson('/api/token/add', list, 'wait.tokenChange');
  } catch (e) {
    // 207: some were refused; the answer lists them.
    if (e.code === 207 && e.data && Array.isArray(e.data.failed))
      throw new ApiError(t('tokens.partial', { names: e.data.failed.map((f) => f.username || '?').join(', ') }), { code: 207 });
    throw e;
  }
}

export async function render(root) {
  const poolMsg = messageBox();
  const poolBox = h('div');
  // The token a "log in again" was asked for; the login then updates it instead of adding one.
  // The account being logged in again, whose row the login's token replaces.
  let relogin = null;
  root.append(h('h1', null, t('tokens.title')));

  async function load() {
    try {
      const res = await get('/api/token/health', null, 'wait.tokens');
      poolBox.replaceChildren(table(res.data.tokens));
    } catch (e) {
      poolMsg.error(e.message);
    }
  }

  // Enabling keeps the name and the token as they are: the update route sets all three.
  async function setEnabled(id, enable) {
    const res = await get('/api/token/list', null, 'wait.tokens');
    const row = (res.data || []).find((x) => x.ID === id);
    if (!row) throw new ApiError(t('tokens.gone', { id }));
    await postForm('/api/token/update', { id, username: row.Username, token: row.Token, is_enable: enable ? '1' : '0' }, 'wait.tokenChange');
  }

  function act(button, work) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      poolMsg.info(t('common.working'));
      try {
        const text = await work();
        await load();
        poolMsg.ok(text);
      } catch (e) {
        poolMsg.error(e.message);
      } finally {
        button.disabled = false;
      }
    });
  }

  // An account the marketplace refuses is fixed by logging in again: the login form, filled in, which
  // then replaces this account's token instead of adding another.
  function loginAgain(x) {
    const button = h(
      'button',
      { type: 'button', class: 'primary', 'data-relogin': x.id, 'aria-label': `${t('tokens.relogin')} ${x.username}` },
      t('tokens.relogin'),
    );
    button.addEventListener('click', () => {
      relogin = { id: x.id, username: x.username };
      loginForm.inputs.username.value = x.username;
      loginForm.inputs.password.focus();
    });
    return button;
  }

  function actions(x) {
    const toggle = h('button', { type: 'button', 'aria-label': `${t(x.enabled ? 'tokens.disable' : 'tokens.enable')} #${x.id} ${x.username}` }, t(x.enabled ? 'tokens.disable' : 'tokens.enable'));
    act(toggle, async () => {
      await setEnabled(x.id, !x.enabled);
      return t(x.enabled ? 'tokens.disabledDone' : 'tokens.enabledDone', { id: x.id });
    });
    // Deleting asks once more on the same button, so a stray key press deletes nothing.
    const del = h('button', { type: 'button', class: 'danger', 'aria-label': `${t('tokens.delete')} #${x.id} ${x.username}` }, t('tokens.delete'));
    let armed = false;
    let disarm = null;
    del.addEventListener('click', async (ev) => {
      if (!armed) {
        ev.stopImmediatePropagation();
        armed = true;
        del.textContent = t('tokens.confirmDelete');
        disarm = setTimeout(() => {
          armed = false;
          del.textContent = t('tokens.delete');
        }, 5000);
      }
    });
    act(del, async () => {
      clearTimeout(disarm);
      await postForm('/api/token/delete', { id: x.id }, 'wait.tokenChange');
      return t('tokens.deleted', { id: x.id });
    });
    // A refused or resting account is most likely logged out: logging in again replaces its token in place.
    const refused = x.enabled && (x.restingUntil || x.lastOutcome === 'refused');
    return h('span', { class: 'actions-row nowrap' }, refused ? loginAgain(x) : null, toggle, del);
  }

  function table(list) {
    return dataTable({
      label: t('tokens.pool'),
      empty: t('tokens.empty'),
      cards: true,
      columns: [
        { label: t('common.id'), num: true, cell: (x) => String(x.id) },
        { label: t('tokens.username'), cell: (x) => x.username },
        { label: t('tokens.token'), wide: true, cell: (x) => h('code', null, x.token) },
        {
          label: t('tokens.state'),
          // A resting token (token_rest_minutes) was refused by the marketplace: it says so, until when and why.
          cell: (x) =>
            x.restingUntil
              ? h(
                  'span',
                  { class: 'resting', 'data-resting': x.id },
                  h('span', { class: 'badge st-failing' }, t('tokens.resting')),
                  ' ',
                  t('tokens.restingUntil'),
                  ' ',
                  timeEl(x.restingUntil, true),
                  x.restReason ? h('span', { class: 'muted wrap' }, ` · ${x.restReason}`) : null,
                )
              : h('span', { class: `badge ${x.enabled ? 'st-priced' : 'st-waiting'}` }, t(x.enabled ? 'tokens.enabled' : 'tokens.disabled')),
        },
        { label: t('tokens.lastUsed'), wide: true, cell: (x) => timeEl(x.lastUsedAt) },
        { label: t('tokens.lastOutcome'), wide: true, cell: (x) => (x.lastOutcome ? outcomeBadge(x.lastOutcome) : '—') },
        { label: t('tokens.uses24h'), wide: true, num: true, cell: (x) => integer(x.uses24h) },
        // Refusals are the account's own doing (expired, not logged in); the other failures are
        // books nobody found or a network that failed, and say nothing about the account.
        {
          label: t('tokens.refusals24h'),
          num: true,
          cell: (x) => (x.refusals24h ? h('span', { class: 'bad' }, integer(x.refusals24h)) : '0'),
        },
        { label: t('tokens.failures24h'), wide: true, num: true, cell: (x) => integer(x.failures24h) },
        { label: t('tokens.lastError'), wide: true, class: 'wrap', cell: (x) => x.lastError || '—' },
        { label: t('tokens.actions'), cell: actions },
      ],
      rows: list,
    });
  }

  const addForm = formView({
    submitLabel: t('tokens.addSubmit'),
    fields: [
      { name: 'username', label: t('tokens.username'), check: required(t('tokens.username')) },
      { name: 'token', label: t('tokens.token'), type: 'password', autocomplete: 'off', check: required(t('tokens.token')) },
    ],
    onSubmit: async (v) => {
      await addTokens([{ username: v.username, token: v.token }]);
      addForm.inputs.token.value = '';
      await load();
      return t('tokens.added');
    },
  });

  const loginForm = formView({
    submitLabel: t('tokens.loginSubmit'),
    fields: [
      { name: 'username', label: t('tokens.username'), autocomplete: 'username', check: required(t('tokens.username')) },
      { name: 'password', label: t('tokens.password'), type: 'password', autocomplete: 'current-password', check: required(t('tokens.password')) },
    ],
    onSubmit: async (v) => {
      const res = await postForm('/api/lorvo/login', { username: v.username, password: v.password }, 'wait.login');
      loginForm.inputs.password.value = '';
      const info = res.data || {};
      try {
        if (relogin && relogin.username === v.username) {
          // Logged in again for a refused account: its row takes the new token, and it searches again.
          await postForm('/api/token/update', { id: relogin.id, username: v.username, token: info.token, is_enable: '1' }, 'wait.tokenChange');
          relogin = null;
        } else {
          await addTokens([{ username: v.username, token: info.token }]);
        }
      } catch (e) {
        throw new ApiError(t('tokens.loggedInNotAdded', { error: e.message }));
      }
      await load();
      return t('tokens.loggedIn', { userId: info.userId ?? '—', nickname: info.nickname || '—' });
    },
  });

  root.append(
    section(t('tokens.pool'), poolMsg.el, poolBox),
    section(
      t('tokens.login'),
      h('p', { class: 'muted' }, t('tokens.loginIntro')),
      loginForm.el,
      h('details', { class: 'tech' }, h('summary', null, `${t('common.techDetails')} · ${t('tokens.add')}`), addForm.el),
    ),
  );
  await load();
}
