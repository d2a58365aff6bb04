// Books from a spreadsheet: the seller chooses an .xlsx or CSV file (Excel's or WPS's, or the export edited),
// the service checks it first (a dry run: what would be added, updated and left, each bad row by
// line and column, the columns it does not know), and only then the same file is applied. The file
// goes as it is: the service tells a workbook from a CSV by its bytes and reads the encoding
// (UTF-8, GB18030) itself.
import { t } from '../i18n.js';
import { request, routeMissing } from '../api.js';
import { h, fill, section, dataTable, messageBox, runAction, newId } from '../parts.js';
import { integer } from '../format.js';

// The service reads bodies up to 64 MiB.
const MAX_BYTES = 64 * 1024 * 1024;
// The export's columns, which the import reads by name.
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
const COLUMNS = ['id', 'isbn', 'book_name', 'author', 'publishing', 'out_id', 'quality', 'query_index', 'user_id', 'placeholder_down_price', 'min_shipping_fee', 'min_price'];

async function sendFile(file, { dryRun, skipErrors }) {
  return request('POST', '/api/goods/import', {
    query: { dryRun: dryRun ? 1 : null, skipErrors: skipErrors ? 1 : null },
    body: file,
    type: /\.xlsx$/i.test(file.name) ? XLSX_TYPE : 'text/csv',
    what: dryRun ? 'wait.importCheck' : 'wait.import',
  });
}

function counts(d) {
  const row = (key, n, attr) => ({ key, n, attr });
  return dataTable({
    label: t('import.counts'),
    columns: [
      { label: t('import.what'), cell: (r) => t(`import.${r.key}`) },
      { label: t('import.books'), num: true, cell: (r) => h('span', { [`data-${r.attr}`]: r.n }, integer(r.n)) },
    ],
    rows: [
      row('added', d.added, 'added'),
      row('updated', d.updated, 'updated'),
      row('unchanged', d.unchanged, 'unchanged'),
      row('errors', d.errors, 'errors'),
    ],
  });
}

function errorTable(d) {
  const rows = d.errorRows || [];
  return [
    h('h3', null, t('import.errorRows', { n: integer(d.errors) })),
    dataTable({
      label: t('import.errorRows', { n: integer(d.errors) }),
      columns: [
        { label: t('import.line'), num: true, cell: (r) => String(r.line) },
        { label: t('import.column'), cell: (r) => (r.column ? h('code', null, r.column) : '—') },
        { label: t('import.message'), class: 'wrap', cell: (r) => r.message },
      ],
      rows,
    }),
    d.errors > rows.length ? h('p', { class: 'muted' }, t('import.moreErrors', { shown: integer(rows.length), n: integer(d.errors) })) : null,
  ];
}

// What a check or an import found, in the seller's words.
function report(d) {
  const unknown = d.unknownColumns || [];
  return [
    h('div', { class: 'narrow' }, counts(d)),
    unknown.length
      ? h('p', { class: 'msg msg-warn', 'data-unknown-columns': '' }, t('import.unknown', { names: unknown.join(', ') }))
      : null,
    d.errors ? errorTable(d) : null,
  ];
}

export async function render(root) {
  const fileId = newId('file');
  const input = h('input', { id: fileId, type: 'file', accept: `.xlsx,.csv,${XLSX_TYPE},text/csv`, 'aria-describedby': `${fileId}-hint` });
  const check = h('button', { type: 'button', class: 'primary', 'data-import-check': '' }, t('import.check'));
  const msg = messageBox();
  const result = h('div', { 'data-import-result': '' });
  const applyMsg = messageBox();

  // The file as it was checked: a new choice takes the dry run away.
  let checked = null;
  input.addEventListener('change', () => {
    checked = null;
    msg.clear();
    result.replaceChildren();
  });

  function chosenFile() {
    const file = input.files && input.files[0];
    if (!file) throw new Error(t('import.noFile'));
    if (/\.xls$/i.test(file.name)) throw new Error(t('import.notCsv', { name: file.name }));
    if (file.size === 0) throw new Error(t('import.empty', { name: file.name }));
    if (file.size > MAX_BYTES) throw new Error(t('import.tooLarge', { name: file.name }));
    return file;
  }

  function applyPart(file, d) {
    const skipId = newId('skip');
    const skip = d.errors ? h('input', { id: skipId, type: 'checkbox', 'data-skip-errors': '' }) : null;
    const changes = d.added + d.updated;
    const apply = h('button', { type: 'button', class: 'primary', 'data-import-apply': '' }, t('import.apply', { n: integer(changes) }));
    // With errors, nothing is applied unless the seller asks to leave the bad rows out.
    apply.disabled = changes === 0 || Boolean(skip);
    if (skip) skip.addEventListener('change', () => (apply.disabled = changes === 0 || !skip.checked));
    apply.addEventListener('click', () =>
      runAction(apply, applyMsg, async () => {
        let res;
        try {
          res = await sendFile(file, { dryRun: false, skipErrors: Boolean(skip && skip.checked) });
        } catch (e) {
          // A file that changed on disk since the check may have errors now: show them.
          if (e.data && Array.isArray(e.data.errorRows)) fill(result, h('h2', null, t('import.notApplied')), report(e.data));
          throw e;
        }
        const done = res.data;
        checked = null;
        if (!done.applied) {
          fill(result, h('h2', null, t('import.notApplied')), report(done));
          return '';
        }
        fill(
          result,
          h('h2', null, t('import.appliedTitle')),
          h('p', { class: 'msg msg-ok', 'data-import-applied': '' }, t('import.applied', {
            added: integer(done.added),
            updated: integer(done.updated),
            unchanged: integer(done.unchanged),
          })),
          done.errors ? h('p', { class: 'muted' }, t('import.skipped', { n: integer(done.errors) })) : null,
          h('p', null, h('a', { href: '#/books' }, t('import.toBooks'))),
        );
        return '';
      }),
    );
    return h(
      'div',
      { class: 'apply-box' },
      d.errors ? h('p', { class: 'msg msg-error' }, t('import.hasErrors', { n: integer(d.errors) })) : null,
      skip ? h('div', { class: 'check-line' }, skip, h('label', { for: skipId }, t('import.skipErrors', { n: integer(d.errors) }))) : null,
      h('div', { class: 'actions-row' }, apply),
      changes === 0 ? h('p', { class: 'muted' }, t('import.nothingToDo')) : null,
      applyMsg.el,
    );
  }

  check.addEventListener('click', () =>
    runAction(check, msg, async () => {
      result.replaceChildren();
      applyMsg.clear();
      const file = chosenFile();
      let res;
      try {
        res = await sendFile(file, { dryRun: true });
      } catch (e) {
        if (routeMissing(e)) throw new Error(t('import.missing'));
        throw e;
      }
      checked = file;
      fill(
        result,
        h('h2', null, t('import.checkTitle', { name: file.name })),
        h('p', { class: 'muted' }, t('import.dryRunNote')),
        report(res.data),
        applyPart(checked, res.data),
      );
      return '';
    }),
  );

  root.append(
    h('h1', null, t('import.title')),
    section(
      t('import.choose'),
      h('p', { class: 'muted' }, t('import.intro')),
      h('p', { class: 'muted columns' }, t('import.columns'), ' ', COLUMNS.map((c, i) => [i ? ', ' : '', h('code', null, c)])),
      h('p', { class: 'muted' }, t('import.matching')),
      h(
        'div',
        { class: 'toolbar' },
        h(
          'div',
          { class: 'field' },
          h('label', { for: fileId }, t('import.file')),
          input,
          h('span', { class: 'hint', id: `${fileId}-hint` }, t('import.fileHint')),
        ),
        check,
      ),
      msg.el,
    ),
    result,
  );
  return null;
}
