// The console's one way to the service's JSON routes. It adds the API key when one is known, asks
// for it when the service answers 401, turns every failure into an ApiError with the service's own
// words, and keeps a list of what is being waited for so the page can say so after 10 s.
import { t } from './i18n.js';
import { serviceText } from './service_text.js';

const keyStorage = 'goods-pricing.apiKey';

export class ApiError extends Error {
  constructor(message, { code = 0, data = null, plain = false } = {}) {
    super(serviceText(message));
    this.code = code;
    this.data = data;
    // The answer was not the service's envelope: the server's own refusal ("404 page not found").
    this.plain = plain;
    // "isbn: not a string" names its field before the colon.
    const m = /^([A-Za-z_][\w.]*): /.exec(message);
    this.field = m ? m[1] : null;
  }
}

function storedKey() {
  try {
    return sessionStorage.getItem(keyStorage) || '';
  } catch {
    return '';
  }
}

let apiKey = storedKey();
export function setApiKey(key) {
  apiKey = key;
  try {
    sessionStorage.setItem(keyStorage, key);
  } catch {
    // The key then lasts for this page only.
  }
}

// The key prompt is the shell's: it resolves once the seller has entered a key. One prompt serves
// every request that met the 401 meanwhile.
let promptForKey = null;
let pendingPrompt = null;
export function onKeyNeeded(fn) {
  promptForKey = fn;
}
function askKey(wrong) {
  if (!promptForKey) return Promise.reject(new ApiError(t('err.keyNeeded'), { code: 401 }));
  pendingPrompt ??= promptForKey(wrong).finally(() => {
    pendingPrompt = null;
  });
  return pendingPrompt;
}

// What is in flight, for the "still waiting" line.
const waits = new Map();
let nextWait = 1;
const waitListeners = new Set();
export function onWaitsChanged(fn) {
  waitListeners.add(fn);
}
export function currentWaits() {
  return [...waits.values()];
}
function notifyWaits() {
  for (const fn of waitListeners) fn(currentWaits());
}

async function readBody(res, what) {
  const type = res.headers.get('Content-Type') || '';
  const text = await res.text();
  if (!type.includes('application/json')) return { text };
  try {
    return { json: JSON.parse(text) };
  } catch {
    throw new ApiError(t('err.badJson', { what }), { code: res.status });
  }
}

// One request. opts: query (object), json (a body sent as JSON), form (a body sent as a form),
// body with type (a body sent as it is, a file say, with its Content-Type), what (the i18n key of
// what is waited for), signal, raw (return the Response for a download).
export async function request(method, path, opts = {}) {
  const what = t(opts.what || 'page.loading');
  let url = path;
  if (opts.query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(opts.query)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
    const s = q.toString();
    if (s) url += `?${s}`;
  }
  for (;;) {
    const headers = {};
    const sentKey = apiKey;
    if (sentKey) headers['X-Api-Key'] = sentKey;
    let body;
    if (opts.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(opts.json);
    } else if (opts.form) {
      body = new URLSearchParams(opts.form);
    } else if (opts.body !== undefined) {
      headers['Content-Type'] = opts.type;
      body = opts.body;
    }
    const id = nextWait++;
    waits.set(id, { what, since: Date.now() });
    notifyWaits();
    let res;
    try {
      res = await fetch(url, { method, headers, body, cache: 'no-store', signal: opts.signal });
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new ApiError(t('err.network', { what, detail: e.message }));
    } finally {
      waits.delete(id);
      notifyWaits();
    }
    if (res.status === 401) {
      await askKey(Boolean(sentKey));
      continue;
    }
    if (opts.raw && res.ok) return res;
    const got = await readBody(res, what);
    if (!got.json) {
      // Plain-text answers are the server's own refusals ("403 Forbidden: Host not allowed").
      const text = got.text.trim() || res.statusText;
      throw new ApiError(res.ok ? text : t('err.http', { status: res.status, text }), { code: res.status, plain: true });
    }
    const env = got.json;
    // The envelope's code decides, whatever the status ("code":400 comes with status 200).
    if (env && typeof env === 'object' && 'code' in env && env.code !== 200) {
      throw new ApiError(env.message || t('err.http', { status: env.code, text: '' }), {
        code: env.code,
        data: env.data ?? null,
      });
    }
    if (!res.ok) throw new ApiError(t('err.http', { status: res.status, text: res.statusText }), { code: res.status });
    return env;
  }
}

export const get = (path, query, what, signal) => request('GET', path, { query, what, signal });
export const postJson = (path, json, what) => request('POST', path, { json, what });
export const postForm = (path, form, what) => request('POST', path, { form, what });

// A route this service does not have (an older build): the server's plain 404, not an envelope.
export const routeMissing = (e) => e instanceof ApiError && e.plain && e.code === 404;
