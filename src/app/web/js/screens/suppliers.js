// Suppliers: the register of who is paid and the bank details trusted for
// each. The list with every supplier's domains, numbers, invoices and sets;
// one supplier with its sets (status, where they came from, how they were
// confirmed, any warning) and the changes a person makes to them; adding
// suppliers, importing a supplier file, the scan; second-person approval
// and its approvers; and the register's key.
import { html, useState, useEffect, useCallback } from '../html.js';
import * as api from '../api.js';
import * as jobs from '../ui/jobs.js';
import { DataTable } from '../ui/table.js';
import { ErrorSummary } from '../ui/errors.js';
import { ConfirmDialog } from '../ui/dialog.js';
import { count, plural, sortCodesWhole } from '../ui/format.js';
import { SignInFields, today } from './register.js';

const STATUS_TONES = { verified: 'clear', awaiting: 'check', seen: 'none', retired: 'none' };

jobs.RESULT_WORDS.with_details = (n) => `${n} with bank details`;
jobs.RESULT_WORDS.suppliers_added = (names) => (names.length ? `suppliers added: ${names.join(', ')}` : null);
jobs.RESULT_WORDS.details_added = (n) => `${n} ${n === 1 ? 'set' : 'sets'} of bank details added, as seen but not confirmed`;
jobs.RESULT_WORDS.already_known = (n) => `${n} already known`;
jobs.RESULT_WORDS.for_a_person = (lines) => (lines.length ? `for you to look at: ${lines.join(' ')}` : null);

function StatusBadge({ set }) {
  return html`<span class=${`badge tone-${STATUS_TONES[set.status] || 'none'}`}>${set.status_said}</span>`;
}

// A form's state, its refusal and a way to send it; nothing typed is lost
// on a refusal, and passwords are emptied whatever the answer.
function useForm(initial, secrets = []) {
  const [form, setForm] = useState(initial);
  const [error, setError] = useState(null);
  const [said, setSaid] = useState(null);
  const send = async (event, request, done) => {
    if (event) event.preventDefault();
    setError(null);
    setSaid(null);
    const blank = {};
    for (const key of secrets) blank[key] = '';
    try {
      const answer = await request(form);
      setForm({ ...form, ...blank });
      if (done) setSaid(done(answer));
      return answer;
    } catch (e) {
      setForm({ ...form, ...blank });
      setError(e);
      return null;
    }
  };
  const field = (key) => ({
    value: form[key],
    onInput: (e) => setForm({ ...form, [key]: e.currentTarget.value }),
  });
  return { form, setForm, error, setError, said, send, field };
}

function Said({ text }) {
  return text ? html`<p role="status" class="tone-text-clear">${text}</p>` : null;
}

function TextField({ id, label, hint, field, type = 'text', autocomplete = 'off' }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <input id=${id} type=${type} autocomplete=${autocomplete} aria-describedby=${hint ? `${id}-hint` : undefined} ...${field} />
  </div>`;
}

// How a set was confirmed: the method, the day, and who confirmed, or the
// confirming approver's sign-in while approval is on.
function Confirmation({ prefix, methods, approval, form, setForm, field }) {
  return html`<div class="choices">
      <div class="field">
        <label for=${`${prefix}-method`}>How they were confirmed</label>
        <select id=${`${prefix}-method`} value=${form.method} onChange=${(e) => setForm({ ...form, method: e.currentTarget.value })}>
          ${Object.entries(methods).map(([key, words]) => html`<option key=${key} value=${key}>${words}</option>`)}
        </select>
      </div>
      <${TextField} id=${`${prefix}-on`} label="When" hint="For example, 2026-03-05" field=${field('on')} />
      ${approval.required ? null : html`<${TextField} id=${`${prefix}-by`} label="Who confirmed them" field=${field('by')} />`}
    </div>
    ${approval.required ? html`<${SignInFields} prefix=${prefix} approvers=${approval.approvers} form=${form}
      setForm=${setForm} name="by_name" password="by_password" legend="Your sign-in from the approval list" />` : null}`;
}

function confirmation(methods) {
  return { method: Object.keys(methods)[0], on: today(), by: '', by_name: '', by_password: '' };
}

// One set: its masked form, and written out only while asked for.
function SetRow({ set, answer, reload }) {
  const [written, setWritten] = useState(null);
  const [open, setOpen] = useState(null);
  const [error, setError] = useState(null);
  const verify = useForm(confirmation(answer.methods), ['by_password']);
  const approve = useForm({ name: '', password: '' }, ['password']);
  const retire = useForm({ reason: '' });
  const show = async () => {
    setError(null);
    try {
      setWritten((await api.get(`/api/bank-details/${set.id}`)).written);
    } catch (e) {
      setError(e);
    }
  };
  const changed = (answer2) => { setOpen(null); reload(); return answer2; };
  return html`<li class="set" key=${set.id}>
    <div class="set-head">
      <span class="mono">${set.shown}</span> <${StatusBadge} set=${set} />
      <span class="hint">Number ${set.id}${set.origin_said ? `, ${set.origin_said}` : ''}</span>
    </div>
    ${set.verified ? html`<p class="hint">${set.verified.charAt(0).toUpperCase()}${set.verified.slice(1)}${set.approved_by ? `, approved by ${set.approved_by}` : ''}.</p>` : null}
    ${set.warning ? html`<p class="reason">${set.warning}</p>` : null}
    <${ErrorSummary} error=${error} />
    ${written ? html`<div class="written" role="region" aria-label=${`Bank details ${set.id} written out`}>
      <p><strong>Shown so you can read them back to the supplier on a phone number you already have.</strong></p>
      <p class="mono">${written}</p>
      <button type="button" class="button secondary small" onClick=${() => setWritten(null)}>Hide the details</button>
    </div>` : null}
    <div class="button-row">
      ${written ? null : html`<button type="button" class="button secondary small" onClick=${show}>Show in full to read back</button>`}
      ${set.status === 'seen' ? html`<button type="button" class="button secondary small" aria-expanded=${open === 'verify'} onClick=${() => setOpen(open === 'verify' ? null : 'verify')}>Confirm</button>` : null}
      ${set.status === 'awaiting' ? html`<button type="button" class="button secondary small" aria-expanded=${open === 'approve'} onClick=${() => setOpen(open === 'approve' ? null : 'approve')}>Approve as a second person</button>` : null}
      ${set.status !== 'retired' ? html`<button type="button" class="button danger small" onClick=${() => setOpen('retire')}>Retire</button>` : null}
    </div>
    ${open === 'verify' ? html`<form class="panel" onSubmit=${(e) => verify.send(e, (f) => api.post(`/api/bank-details/${set.id}/verify`, f), changed)}>
      <h4>Confirm ${set.shown}</h4>
      <p class="hint">Only once you have confirmed them with the supplier on a number you already have.</p>
      <${ErrorSummary} error=${verify.error} field=${`verify-${set.id}-method`} />
      <${Confirmation} prefix=${`verify-${set.id}`} methods=${answer.methods} approval=${answer.approval} ...${verify} />
      <div class="button-row"><button type="submit" class="button primary">Confirm these details</button></div>
    </form>` : null}
    ${open === 'approve' ? html`<form class="panel" onSubmit=${(e) => approve.send(e, (f) => api.post(`/api/bank-details/${set.id}/approve`, f), changed)}>
      <h4>Approve ${set.shown}</h4>
      <${ErrorSummary} error=${approve.error} field=${`approve-${set.id}-name`} />
      <${SignInFields} prefix=${`approve-${set.id}`} approvers=${answer.approval.approvers} form=${approve.form}
        setForm=${approve.setForm} name="name" password="password" legend="Your sign-in: someone other than who confirmed them" />
      <div class="button-row"><button type="submit" class="button primary">Approve</button></div>
    </form>` : null}
    <${ConfirmDialog} open=${open === 'retire'} title=${`Stop using ${set.shown}?`} confirm="Retire these details" danger=${true}
      onConfirm=${() => retire.send(null, (f) => api.post(`/api/bank-details/${set.id}/retire`, f), changed)}
      onCancel=${() => setOpen(null)}>
      <p>An invoice asking to be paid to them will be flagged from now on. The record is kept.</p>
      <${ErrorSummary} error=${retire.error} field=${`retire-${set.id}`} />
      <${TextField} id=${`retire-${set.id}`} label="Why they are no longer used" field=${retire.field('reason')} />
    </${ConfirmDialog}>
  </li>`;
}

function AddSet({ supplier, answer, reload }) {
  const add = useForm({
    sort_code: '', account_number: '', iban: '', bic: '', payee_name: '', confirmed: false, shared: false,
    ...confirmation(answer.methods),
  }, ['by_password']);
  const submit = (e) => add.send(e, (f) => api.post(`/api/suppliers/${supplier.id}/bank`, f), (a) => {
    reload();
    return `Added ${a.shown}.${a.warning ? ` ${a.warning}` : ''}`;
  });
  const box = (key) => ({ checked: add.form[key], onChange: (e) => add.setForm({ ...add.form, [key]: e.currentTarget.checked }) });
  const prefix = `bank-${supplier.id}`;
  return html`<form class="panel" onSubmit=${submit} aria-labelledby=${`${prefix}-title`}>
    <h3 id=${`${prefix}-title`}>Add bank details</h3>
    <${ErrorSummary} error=${add.error} field=${`${prefix}-sort`} />
    <${Said} text=${add.said} />
    <div class="choices">
      <${TextField} id=${`${prefix}-sort`} label="Sort code" hint="For example, 20-00-00" field=${add.field('sort_code')} />
      <${TextField} id=${`${prefix}-account`} label="Account number" hint="Eight digits" field=${add.field('account_number')} />
      <${TextField} id=${`${prefix}-iban`} label="IBAN" hint="For an account abroad, or instead" field=${add.field('iban')} />
      <${TextField} id=${`${prefix}-bic`} label="BIC" field=${add.field('bic')} />
      <${TextField} id=${`${prefix}-payee`} label="Name on the account" field=${add.field('payee_name')} />
    </div>
    <div class="check-field"><input type="checkbox" id=${`${prefix}-shared`} ...${box('shared')} />
      <label for=${`${prefix}-shared`}>Another supplier really is paid into this account too</label></div>
    <div class="check-field"><input type="checkbox" id=${`${prefix}-confirmed`} ...${box('confirmed')} />
      <label for=${`${prefix}-confirmed`}>I have confirmed them with the supplier on a number I already had</label></div>
    ${add.form.confirmed ? html`<${Confirmation} prefix=${prefix} methods=${answer.methods} approval=${answer.approval} ...${add} />`
      : html`<p class="hint">Without that they are added as seen, not trusted.</p>`}
    <div class="button-row"><button type="submit" class="button primary">Add the bank details</button></div>
  </form>`;
}

function OneSupplier({ supplier, answer, reload }) {
  const rename = useForm({ name: supplier.name });
  const domains = useForm({ domains: '' });
  return html`
    <p><a href="#/suppliers">Back to every supplier</a></p>
    <h1>${supplier.name}</h1>
    <dl class="summary-list">
      <dt>Writes from</dt><dd>${supplier.domains.length ? supplier.domains.join(', ') : 'No domains yet'}</dd>
      <dt>VAT number</dt><dd>${supplier.vat_number || 'Not given'}</dd>
      <dt>Company number</dt><dd>${supplier.company_number || 'Not given'}</dd>
      <dt>Invoices checked</dt><dd>${count(supplier.invoices)}</dd>
    </dl>
    <h2>Bank details</h2>
    ${supplier.details.length ? html`<ul class="sets">${supplier.details.map((set) => html`<${SetRow} key=${set.id} set=${set} answer=${answer} reload=${reload} />`)}</ul>`
      : html`<p class="hint">No bank details yet.</p>`}
    <${AddSet} supplier=${supplier} answer=${answer} reload=${reload} />
    <div class="columns">
      <form class="panel" onSubmit=${(e) => rename.send(e, (f) => api.post(`/api/suppliers/${supplier.id}/rename`, f), () => { reload(); return 'Renamed.'; })}>
        <h3>Rename</h3>
        <${ErrorSummary} error=${rename.error} field="rename-name" />
        <${Said} text=${rename.said} />
        <${TextField} id="rename-name" label="The name you know them by" field=${rename.field('name')} />
        <button type="submit" class="button primary">Rename</button>
      </form>
      <form class="panel" onSubmit=${(e) => domains.send(e, (f) => api.post(`/api/suppliers/${supplier.id}/domains`, f), (a) => {
        reload();
        return a.added.length ? `Added ${a.added.join(', ')}.` : 'Those domains were already there.';
      })}>
        <h3>Add domains</h3>
        <${ErrorSummary} error=${domains.error} field="domains-new" />
        <${Said} text=${domains.said} />
        <${TextField} id="domains-new" label="Email domains they write from" hint="For example, acme-supplies.co.uk; several with spaces or commas between" field=${domains.field('domains')} />
        <button type="submit" class="button primary">Add the domains</button>
      </form>
    </div>`;
}

function setsInWords(details) {
  const by = {};
  for (const set of details) by[set.status_said] = (by[set.status_said] || 0) + 1;
  return Object.entries(by).map(([words, n]) => `${n} ${words.toLowerCase()}`).join(', ');
}

const COLUMNS = [
  { key: 'name', label: 'Supplier', render: (s) => html`<a href=${`#/suppliers/${s.id}`}>${s.name}</a>` },
  { key: 'domains', label: 'Writes from', value: (s) => s.domains.join(', ') },
  { key: 'vat_number', label: 'VAT number' },
  { key: 'company_number', label: 'Company number' },
  { key: 'invoices', label: 'Invoices', numeric: true, render: (s) => count(s.invoices) },
  {
    key: 'details', label: 'Bank details', value: (s) => setsInWords(s.details),
    render: (s) => html`${s.details.map((set) => html`<span class="mono set-line" key=${set.id}>${sortCodesWhole(set.shown)}</span> <${StatusBadge} set=${set} />${set.warning ? html` <span class="tone-text-check">(warning)</span>` : null}<br />`)}`,
  },
];

function AddSupplier({ reload }) {
  const add = useForm({ name: '', domains: '', vat_number: '', company_number: '' });
  return html`<form class="panel" onSubmit=${(e) => add.send(e, (f) => api.post('/api/suppliers', f), () => {
    reload();
    add.setForm({ name: '', domains: '', vat_number: '', company_number: '' });
    return `Added ${add.form.name}. Add the bank details you pay them with on their page.`;
  })} aria-labelledby="add-supplier-title">
    <h2 id="add-supplier-title">Add a supplier</h2>
    <${ErrorSummary} error=${add.error} field="supplier-name" />
    <${Said} text=${add.said} />
    <div class="choices">
      <${TextField} id="supplier-name" label="Name" field=${add.field('name')} />
      <${TextField} id="supplier-domains" label="Email domains they write from" hint="Spaces or commas between" field=${add.field('domains')} />
      <${TextField} id="supplier-vat" label="VAT number" field=${add.field('vat_number')} />
      <${TextField} id="supplier-company" label="Company number" field=${add.field('company_number')} />
    </div>
    <button type="submit" class="button primary">Add the supplier</button>
  </form>`;
}

function ImportFile({ reload }) {
  const [preview, setPreview] = useState(null);
  const [done, setDone] = useState(null);
  const [error, setError] = useState(null);
  const choose = async () => {
    setError(null);
    setDone(null);
    try {
      setPreview((await api.post('/api/suppliers/import/choose', {})).preview);
    } catch (e) {
      setPreview(null);
      setError(e);
    }
  };
  const importIt = async () => {
    setError(null);
    try {
      setDone(await api.post('/api/suppliers/import', {}));
      setPreview(null);
      reload();
    } catch (e) {
      setPreview(null);
      setError(e);
    }
  };
  const list = (names) => (names.length ? names.join(', ') : 'none');
  return html`<section class="panel" aria-labelledby="import-title">
    <h2 id="import-title">Import a supplier file</h2>
    <p class="hint">A CSV file with a heading line: a column naming the supplier, and any of their email domains, sort code, account number, IBAN, BIC, name on the account, VAT and company numbers. All of it is imported, or none.</p>
    <${ErrorSummary} error=${error} />
    ${done ? html`<p role="status" class="tone-text-clear">Imported ${plural(done.suppliers, 'new supplier')} and ${plural(done.details, 'set')} of bank details.${done.held ? ` Approval is on, so ${plural(done.held, 'set')} that said they were confirmed came in as seen: confirm each, signed in.` : ''}</p>` : null}
    ${preview ? html`<div class="preview" role="region" aria-label="What importing would add">
      <h3>${preview.file}</h3>
      <dl class="summary-list">
        <dt>New suppliers</dt><dd>${list(preview.new_suppliers)}</dd>
        <dt>Suppliers already there</dt><dd>${list(preview.known_suppliers)}</dd>
        <dt>Sets of bank details to add</dt><dd>${count(preview.details)}, of them ${count(preview.confirmed)} confirmed</dd>
        <dt>Sets already held</dt><dd>${count(preview.known_details)}</dd>
        ${preview.held ? html`<dt>Held back</dt><dd>${plural(preview.held, 'set')} that say they were confirmed will come in as seen, as approval is on</dd>` : null}
        <dt>Columns used</dt><dd>${Object.entries(preview.columns).map(([field, heading]) => `${field.replace(/_/g, ' ')} from "${heading}"`).join(', ')}</dd>
        <dt>Columns left alone</dt><dd>${list(preview.ignored)}</dd>
      </dl>
      <div class="button-row">
        <button type="button" class="button primary" onClick=${importIt}>Import</button>
        <button type="button" class="button secondary" onClick=${() => setPreview(null)}>Cancel</button>
      </div>
    </div>` : html`<div class="button-row"><button type="button" class="button secondary" onClick=${choose}>Choose a supplier file</button></div>`}
  </section>`;
}

function Scan() {
  const { busy } = jobs.useJob();
  const [error, setError] = useState(null);
  const start = async () => {
    setError(null);
    try {
      await jobs.startJob(() => api.post('/api/suppliers/scan', {}));
    } catch (e) {
      setError(e);
    }
  };
  return html`<section class="panel" aria-labelledby="scan-title">
    <h2 id="scan-title">Build the register from invoices</h2>
    <p class="hint">Reads the invoices already collected for bank details, and adds their suppliers and details as seen, never trusted.</p>
    <${ErrorSummary} error=${error} />
    <button type="button" class="button secondary" onClick=${start} disabled=${busy}>Scan the invoices</button>
    ${busy ? html`<p class="hint">${jobs.BUSY_HINT}</p>` : null}
  </section>`;
}

function TwoSignIns({ prefix, approvers, form, setForm }) {
  return html`
    <${SignInFields} prefix=${prefix} approvers=${approvers} form=${form} setForm=${setForm} name="by_name" password="by_password" legend="Someone on the list allowing it" />
    <${SignInFields} prefix=${prefix} approvers=${approvers} form=${form} setForm=${setForm} name="also_name" password="also_password" legend="A second, different person, while approval is on" />`;
}

const SIGN_INS = { by_name: '', by_password: '', also_name: '', also_password: '' };
const SIGN_IN_SECRETS = ['by_password', 'also_password'];

function Approval({ answer, reload }) {
  const { approval } = answer;
  const add = useForm({ name: '', password: '', again: '', ...SIGN_INS }, ['password', 'again', ...SIGN_IN_SECRETS]);
  const remove = useForm({ name: '', ...SIGN_INS }, SIGN_IN_SECRETS);
  const turn = useForm({ ...SIGN_INS }, SIGN_IN_SECRETS);
  const [asking, setAsking] = useState(false);
  const addApprover = (e) => {
    e.preventDefault();
    if (add.form.password !== add.form.again) {
      add.setError({ sentence: 'The two passwords are not the same. Type the new password twice.' });
      return;
    }
    add.send(null, ({ again, ...f }) => api.post('/api/approvers', f), () => { reload(); return `Added ${add.form.name} as an approver.`; });
  };
  const switchTo = (on) => turn.send(null, (f) => api.post(`/api/approval/${on ? 'on' : 'off'}`, f), (a) => {
    setAsking(false);
    reload();
    return a.required ? 'Second-person approval is on.' : 'Second-person approval is off.';
  });
  return html`<section class="panel" aria-labelledby="approval-title">
    <h2 id="approval-title">Second-person approval</h2>
    <p><strong>${approval.required ? 'On' : 'Off'}.</strong> ${approval.required
      ? 'Newly trusted bank details wait for a second person on the list to approve them.'
      : 'Bank details are trusted once one person says how they were confirmed.'}</p>
    <p>Approvers: ${approval.approvers.length ? approval.approvers.join(', ') : 'nobody yet'}.</p>
    <p class="hint">Two different people, each with their own password, are needed. With only two listed, one leaving or forgetting their password leaves nobody able to change the list or turn approval off, so list at least three.</p>
    <${ErrorSummary} error=${turn.error} />
    <${Said} text=${turn.said} />
    <div class="button-row">
      ${approval.required
        ? html`<button type="button" class="button danger" onClick=${() => setAsking(true)}>Turn approval off</button>`
        : html`<button type="button" class="button secondary" onClick=${() => switchTo(true)}>Turn approval on</button>`}
    </div>
    <${ConfirmDialog} open=${asking} title="Turn second-person approval off?" confirm="Turn it off" danger=${true}
      onConfirm=${() => switchTo(false)} onCancel=${() => setAsking(false)}>
      <p>Bank details will be trusted on one person's word again. Two people on the list must allow it.</p>
      <${ErrorSummary} error=${turn.error} />
      <${TwoSignIns} prefix="off" approvers=${approval.approvers} form=${turn.form} setForm=${turn.setForm} />
    </${ConfirmDialog}>
    <div class="columns">
      <form onSubmit=${addApprover} aria-labelledby="approver-add-title">
        <h3 id="approver-add-title">Add an approver</h3>
        <${ErrorSummary} error=${add.error} field="approver-name" />
        <${Said} text=${add.said} />
        <${TextField} id="approver-name" label="Name" field=${add.field('name')} />
        <${TextField} id="approver-password" label="Their password" hint="At least 8 characters, chosen by them" type="password" field=${add.field('password')} />
        <${TextField} id="approver-again" label="The password again" type="password" field=${add.field('again')} />
        ${approval.required ? html`<${TwoSignIns} prefix="add" approvers=${approval.approvers} form=${add.form} setForm=${add.setForm} />` : null}
        <button type="submit" class="button primary">Add the approver</button>
      </form>
      ${approval.approvers.length ? html`<form onSubmit=${(e) => remove.send(e, (f) => api.post('/api/approvers/remove', f), () => { reload(); return `Removed ${remove.form.name}.`; })} aria-labelledby="approver-remove-title">
        <h3 id="approver-remove-title">Remove an approver</h3>
        <${ErrorSummary} error=${remove.error} field="remove-name" />
        <${Said} text=${remove.said} />
        <div class="field">
          <label for="remove-name">Who to remove</label>
          <select id="remove-name" value=${remove.form.name} onChange=${(e) => remove.setForm({ ...remove.form, name: e.currentTarget.value })}>
            <option value="">Choose a name</option>
            ${approval.approvers.map((a) => html`<option key=${a} value=${a}>${a}</option>`)}
          </select>
        </div>
        <${TwoSignIns} prefix="remove" approvers=${approval.approvers} form=${remove.form} setForm=${remove.setForm} />
        <button type="submit" class="button danger">Remove the approver</button>
      </form>` : null}
    </div>
  </section>`;
}

function RegisterKey() {
  const save = useForm({ passphrase: '', again: '' }, ['passphrase', 'again']);
  const use = useForm({ passphrase: '' }, ['passphrase']);
  const saveKey = (e) => {
    e.preventDefault();
    if (save.form.passphrase !== save.form.again) {
      save.setError({ sentence: 'The two passphrases are not the same. Type the passphrase twice.' });
      return;
    }
    save.send(null, (f) => api.post('/api/register-key/save', { passphrase: f.passphrase }),
      (a) => (a.done ? `Saved the register's key to ${a.file}. Anyone with the file and its passphrase can read the register's bank details, so keep both safe, and apart.` : null));
  };
  return html`<section class="panel" aria-labelledby="key-title">
    <h2 id="key-title">The register's key</h2>
    <p class="hint">The bank details are sealed with a key kept on this computer. Save it to a file to use the register on another computer, or to keep it against the loss of this one.</p>
    <div class="columns">
      <form onSubmit=${saveKey} aria-labelledby="key-save-title">
        <h3 id="key-save-title">Save the key to a file</h3>
        <${ErrorSummary} error=${save.error} field="key-passphrase" />
        <${Said} text=${save.said} />
        <${TextField} id="key-passphrase" label="A passphrase for the file" hint="At least 10 characters" type="password" field=${save.field('passphrase')} />
        <${TextField} id="key-again" label="The passphrase again" type="password" field=${save.field('again')} />
        <button type="submit" class="button primary">Save the key</button>
      </form>
      <form onSubmit=${(e) => use.send(e, (f) => api.post('/api/register-key/use', f), (a) => (a.done ? `This computer now holds the register's key from ${a.file}.` : null))} aria-labelledby="key-use-title">
        <h3 id="key-use-title">Use a key file</h3>
        <${ErrorSummary} error=${use.error} field="key-use-passphrase" />
        <${Said} text=${use.said} />
        <${TextField} id="key-use-passphrase" label="The key file's passphrase" type="password" field=${use.field('passphrase')} />
        <button type="submit" class="button secondary">Use a key file</button>
      </form>
    </div>
  </section>`;
}

export default function Suppliers({ params }) {
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  const finished = jobs.useJobsFinished();
  const reload = useCallback(() => {
    api.get('/api/suppliers').then((a) => { setAnswer(a); setError(null); }, setError);
  }, []);
  useEffect(reload, [finished]);
  if (!answer) {
    return html`<h1>Suppliers</h1>${error ? html`<${ErrorSummary} error=${error} />` : html`<p class="opening">Opening…</p>`}`;
  }
  const problem = answer.problem ? html`<p class="note" role="status">${answer.problem}</p>` : null;
  if (params.length) {
    const supplier = answer.suppliers.find((s) => String(s.id) === params[0]);
    if (!supplier) {
      return html`<p><a href="#/suppliers">Back to every supplier</a></p><h1>There is no such supplier</h1>
        <p>That supplier is not in the register.</p>`;
    }
    return html`${problem}<${OneSupplier} supplier=${supplier} answer=${answer} reload=${reload} />`;
  }
  return html`
    <h1>Suppliers</h1>
    <p class="hint">Who you pay, and the bank details trusted for each.</p>
    ${problem}
    <${DataTable} label="Suppliers" columns=${COLUMNS} rows=${answer.suppliers}
      empty="The register is empty. Add a supplier below, import a supplier file, or scan the invoices." tall=${true} />
    <${AddSupplier} reload=${reload} />
    <${ImportFile} reload=${reload} />
    <${Scan} />
    <${Approval} answer=${answer} reload=${reload} />
    <${RegisterKey} />`;
}
