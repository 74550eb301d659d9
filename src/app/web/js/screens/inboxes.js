// Inboxes and folders: where documents come from. Each inbox with its
// server, folder, filters and how it signs in; adding one from an email
// address with the suggested server, tested and saved (or saved anyway);
// Sign in with Microsoft as a job; watched folders chosen in the window's
// dialog; passwords for protected PDFs; and Run now.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import * as jobs from '../ui/jobs.js';
import { ErrorSummary, FieldError } from '../ui/errors.js';
import { ConfirmDialog } from '../ui/dialog.js';
import { RunNowButton } from '../ui/run.js';
import { day } from '../ui/format.js';

const KIND_WORDS = {
  sender: 'One sender',
  domain: 'Everyone at a domain',
  inbox: 'Everything from an inbox',
  folder: 'Everything from a folder',
};
const CONNECT_LEAD = 'Could not connect: ';

// The inbox form's fields as the server reads them, from what is typed.
function formBody(form, extra = {}) {
  return {
    name: form.name,
    host: form.host,
    port: form.port === '' ? undefined : Number(form.port),
    security: form.security,
    username: form.username,
    folder: form.folder,
    senders: form.senders,
    subjects: form.subjects,
    since: form.since,
    auth: form.auth,
    password: form.password,
    ...extra,
  };
}

// The field a refusal of the inbox form is about, so the error summary
// can link to it.
function fieldOf(sentence) {
  if (!sentence) return undefined;
  if (sentence.startsWith('The port')) return 'inbox-port';
  if (sentence.startsWith('Give the date')) return 'inbox-since';
  if (sentence.startsWith('Type the app password')) return 'inbox-password';
  if (sentence.startsWith('Type the email address')) return 'inbox-address';
  if (/inbox name/.test(sentence)) return 'inbox-name';
  if (/IMAP server/.test(sentence)) return 'inbox-host';
  if (/username/.test(sentence)) return 'inbox-username';
  return undefined;
}

const EMPTY_FORM = {
  name: '', host: '', port: '993', security: 'tls', username: '', folder: 'INBOX',
  senders: '', subjects: '', since: '', auth: 'password', password: '',
};

function TextField({ id, label, hint, value, onInput, type = 'text', error, autocomplete, disabled }) {
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint" id=${hintId}>${hint}</p>` : null}
    <${FieldError} id=${errorId} error=${error} />
    <input id=${id} type=${type} value=${value} disabled=${disabled}
      class=${error ? 'invalid' : undefined} autocomplete=${autocomplete || 'off'}
      aria-describedby=${[hintId, errorId].filter(Boolean).join(' ') || undefined}
      onInput=${(e) => onInput(e.currentTarget.value)} />
  </div>`;
}

// Adding an inbox from an email address, or changing one: the suggested
// server first, then the form, tested and saved.
function InboxForm({ editing, onDone, onCancel }) {
  const [address, setAddress] = useState(editing ? editing.username : '');
  const [suggestion, setSuggestion] = useState(null);
  const [form, setForm] = useState(() => (editing ? {
    ...EMPTY_FORM,
    ...editing,
    port: String(editing.port),
    senders: editing.senders.join(', '),
    subjects: editing.subjects.join(', '),
    since: editing.since || '',
    password: '',
  } : null));
  const [error, setError] = useState(null);
  const [failedTest, setFailedTest] = useState(false);
  const [status, setStatus] = useState('');
  const [working, setWorking] = useState(false);
  const { busy } = jobs.useJob();
  const set = (key) => (value) => setForm((f) => {
    const next = { ...f, [key]: value };
    if (key === 'port' && value === '993') next.security = 'tls';
    return next;
  });

  const suggest = async (event) => {
    event.preventDefault();
    setError(null);
    try {
      const s = await api.get(`/api/inboxes/suggest?address=${encodeURIComponent(address)}`);
      setSuggestion(s);
      setForm({
        ...EMPTY_FORM,
        name: s.name,
        host: s.host,
        port: String(s.port),
        security: s.port === 993 ? 'tls' : 'starttls',
        username: address.trim(),
      });
    } catch (e) {
      setError(e);
    }
  };

  const send = async (what) => {
    setWorking(true);
    setError(null);
    setStatus('');
    try {
      if (what === 'test') {
        const answer = await api.post('/api/inboxes/test', formBody(form));
        setStatus(`Connected, and opened the folder ${answer.folder}.`);
        setFailedTest(false);
      } else {
        const answer = await api.post('/api/inboxes', formBody(form, { save_anyway: what === 'anyway' }));
        onDone(`Saved the inbox ${answer.saved}.`);
      }
    } catch (e) {
      setError(e);
      setFailedTest(e.status === 409 && e.sentence.startsWith(CONNECT_LEAD));
    } finally {
      setWorking(false);
    }
  };

  const signIn = async () => {
    setWorking(true);
    setError(null);
    try {
      await jobs.startJob(() => api.post('/api/inboxes/microsoft', {
        username: form.username || address, name: form.name, folder: form.folder,
        senders: form.senders, subjects: form.subjects, since: form.since,
      }));
      onDone('');
    } catch (e) {
      setError(e);
    } finally {
      setWorking(false);
    }
  };

  const microsoft = editing ? editing.auth === 'microsoft' : Boolean(suggestion && suggestion.microsoft);
  // A Microsoft provider's note (about app passwords) is left out when this
  // copy can sign in with Microsoft instead.
  const canSignIn = editing ? editing.auth === 'microsoft'
    : Boolean(suggestion && suggestion.microsoft && suggestion.note === null);
  const sentence = error && (error.sentence || error.message);
  const field = fieldOf(sentence);

  if (!form) {
    return html`<form class="panel" onSubmit=${suggest} aria-labelledby="inbox-form-title">
      <h2 id="inbox-form-title">Add an inbox</h2>
      <${ErrorSummary} error=${error} field=${field} />
      <${TextField} id="inbox-address" label="Email address" value=${address} onInput=${setAddress}
        hint="The address whose mail brings your invoices and statements." autocomplete="email" />
      <div class="button-row">
        <button type="submit" class="button primary">Continue</button>
        <button type="button" class="button secondary" onClick=${onCancel}>Cancel</button>
      </div>
    </form>`;
  }

  const err = (id) => (field === id ? error : null);
  return html`<form class="panel" onSubmit=${(e) => { e.preventDefault(); send('save'); }}
      aria-labelledby="inbox-form-title">
    <h2 id="inbox-form-title">${editing ? `Change the inbox ${editing.name}` : 'Add an inbox'}</h2>
    <${ErrorSummary} error=${error} field=${field} />
    ${suggestion && suggestion.provider ? html`<p>This looks like a ${suggestion.provider} mailbox.</p>` : null}
    ${suggestion && suggestion.note ? html`<p class="note">${suggestion.note}</p>` : null}
    ${microsoft && canSignIn ? html`<p>This mailbox signs in with Microsoft in your browser. Nothing is typed here but where to look and what to read.</p>` : null}
    <${TextField} id="inbox-name" label="Name of the inbox" value=${form.name} onInput=${set('name')}
      error=${err('inbox-name')} disabled=${Boolean(editing)}
      hint="Letters, digits, dots, dashes or underscores, up to 40." />
    ${microsoft && canSignIn ? null : html`
      <${TextField} id="inbox-host" label="IMAP server" value=${form.host} onInput=${set('host')}
        error=${err('inbox-host')} hint="Such as imap.example.com" />
      <div class="choices">
        <${TextField} id="inbox-port" label="Port" value=${form.port} onInput=${set('port')}
          error=${err('inbox-port')} hint="Usually 993" />
        <div class="field">
          <label for="inbox-security">Encryption</label>
          <select id="inbox-security" value=${form.port === '993' ? 'tls' : form.security}
            disabled=${form.port === '993'} onChange=${(e) => set('security')(e.currentTarget.value)}>
            <option value="tls">TLS</option>
            <option value="starttls">STARTTLS</option>
          </select>
        </div>
      </div>
      <${TextField} id="inbox-username" label="Username" value=${form.username}
        onInput=${set('username')} error=${err('inbox-username')} hint="Usually the email address." />
      <${TextField} id="inbox-password" label="App password" type="password" value=${form.password}
        onInput=${set('password')} error=${err('inbox-password')} autocomplete="new-password"
        hint=${editing && editing.sign_in_saved ? 'Leave it empty to keep the app password already saved.' : 'Kept in your system keychain, never in the settings file.'} />`}
    <${TextField} id="inbox-folder" label="Folder to read" value=${form.folder} onInput=${set('folder')}
      hint="INBOX unless your invoices arrive in another folder." />
    <${TextField} id="inbox-senders" label="Only mail from (optional)" value=${form.senders}
      onInput=${set('senders')} hint="Addresses or domains, separated by commas." />
    <${TextField} id="inbox-subjects" label="Only subjects containing (optional)" value=${form.subjects}
      onInput=${set('subjects')} hint="Words, separated by commas." />
    <${TextField} id="inbox-since" label="Only mail received on or after (optional)" value=${form.since}
      onInput=${set('since')} error=${err('inbox-since')} hint="A day, such as 2026-01-31" />
    ${status ? html`<p class="note" role="status">${status}</p>` : null}
    <div class="button-row">
      ${microsoft && canSignIn ? html`
        <button type="button" class="button primary" disabled=${busy || working}
          title=${busy ? jobs.BUSY_HINT : undefined} onClick=${signIn}>Sign in with Microsoft</button>
        ${editing ? html`<button type="button" class="button secondary" disabled=${working}
          onClick=${() => send('save')}>Save the folder and filters</button>` : null}` : html`
        <button type="submit" class="button primary" disabled=${working}>Save</button>
        <button type="button" class="button secondary" disabled=${working} onClick=${() => send('test')}>Test the connection</button>
        ${failedTest ? html`<button type="button" class="button secondary" disabled=${working}
          onClick=${() => send('anyway')}>Save anyway</button>` : null}`}
      <button type="button" class="button secondary" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

function filtersOf(inbox) {
  const parts = [];
  if (inbox.senders.length) parts.push(`from ${inbox.senders.join(', ')}`);
  if (inbox.subjects.length) parts.push(`subject containing ${inbox.subjects.join(', ')}`);
  if (inbox.since) parts.push(`received on or after ${day(inbox.since)}`);
  return parts.length ? parts.join('; ') : 'Every message with a PDF';
}

function signInOf(inbox) {
  if (inbox.auth === 'microsoft') return inbox.sign_in_saved ? 'Microsoft sign-in, kept' : 'Microsoft sign-in, not signed in';
  return inbox.sign_in_saved ? 'App password, kept' : 'App password, none saved';
}

function Inboxes({ page, reload, setMessage }) {
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [error, setError] = useState(null);
  const done = (message) => {
    setEditing(null);
    setAdding(false);
    if (message) setMessage(message);
    reload();
  };
  const remove = async () => {
    const name = removing.name;
    setRemoving(null);
    try {
      await api.post(`/api/inboxes/${encodeURIComponent(name)}/remove`);
      setMessage(`Removed the inbox ${name}. Mail already collected from it is kept.`);
      reload();
    } catch (e) {
      setError(e);
    }
  };
  return html`<section aria-labelledby="inboxes-title">
    <h2 id="inboxes-title">Inboxes</h2>
    <${ErrorSummary} error=${error} />
    ${page.inboxes.length === 0 ? html`<p>No inbox is set up yet.</p>` : html`
      <div class="table-scroll"><table class="data-table" id="inboxes-table">
        <caption class="visually-hidden">Connected inboxes</caption>
        <thead><tr><th scope="col">Inbox</th><th scope="col">Server and folder</th>
          <th scope="col">Which mail</th><th scope="col">Signs in with</th>
          <th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
        <tbody>${page.inboxes.map((inbox) => html`<tr key=${inbox.name}>
          <td><strong>${inbox.name}</strong><br /><span class="hint">${inbox.username}</span></td>
          <td><span class="mono">${inbox.host}:${inbox.port}</span> (${inbox.security === 'tls' ? 'TLS' : 'STARTTLS'})<br />
            <span class="hint">Folder ${inbox.folder}</span></td>
          <td>${filtersOf(inbox)}</td>
          <td>${signInOf(inbox)}</td>
          <td><div class="button-row tight">
            <button type="button" class="button secondary small" onClick=${() => { setAdding(false); setEditing(inbox); }}
              aria-label=${`Change ${inbox.name}`}>Change</button>
            <button type="button" class="button danger small" onClick=${() => setRemoving(inbox)}
              aria-label=${`Remove ${inbox.name}`}>Remove</button>
          </div></td>
        </tr>`)}</tbody>
      </table></div>`}
    ${adding || editing ? html`<${InboxForm} key=${editing ? editing.name : 'new'} editing=${editing}
        onDone=${done} onCancel=${() => { setAdding(false); setEditing(null); }} />` : html`
      <div class="button-row"><button type="button" class="button secondary" id="add-inbox"
        onClick=${() => setAdding(true)}>Add an inbox</button></div>`}
    <${ConfirmDialog} open=${Boolean(removing)} danger=${true}
      title=${removing ? `Remove the inbox ${removing.name}?` : ''} confirm="Remove the inbox"
      onConfirm=${remove} onCancel=${() => setRemoving(null)}>
      <p>${removing && removing.auth === 'microsoft' ? 'Its Microsoft sign-in is deleted from your system keychain.' : 'Its app password is deleted from your system keychain.'}${' '}Mail already collected from it, and its documents, are kept.</p>
    </${ConfirmDialog}>
  </section>`;
}

function Folders({ page, reload, setMessage }) {
  const [error, setError] = useState(null);
  const [removing, setRemoving] = useState(null);
  const [asking, setAsking] = useState(false);
  const { busy } = jobs.useJob();
  const add = async () => {
    setError(null);
    setAsking(true);
    try {
      const answer = await api.post('/api/folders');
      setMessage(answer.added === null ? 'No folder was chosen.' : `Watching the folder ${answer.added}.`);
      reload();
    } catch (e) {
      setError(e);
    } finally {
      setAsking(false);
    }
  };
  const toggle = async (folder, recursive) => {
    setError(null);
    try {
      await api.put(`/api/folders/${encodeURIComponent(folder.name)}`, { recursive });
      reload();
    } catch (e) {
      setError(e);
    }
  };
  const remove = async () => {
    const name = removing.name;
    setRemoving(null);
    try {
      await api.post(`/api/folders/${encodeURIComponent(name)}/remove`);
      setMessage(`Stopped watching ${name}. Nothing in the folder was touched.`);
      reload();
    } catch (e) {
      setError(e);
    }
  };
  return html`<section aria-labelledby="folders-title">
    <h2 id="folders-title">Watched folders</h2>
    <p class="hint">PDFs put in a watched folder are copied in and read at every run.</p>
    <${ErrorSummary} error=${error} />
    ${page.folders.length === 0 ? html`<p>No folder is watched.</p>` : html`
      <div class="table-scroll"><table class="data-table" id="folders-table">
        <caption class="visually-hidden">Watched folders</caption>
        <thead><tr><th scope="col">Name</th><th scope="col">Folder</th><th scope="col">Folders inside it</th>
          <th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
        <tbody>${page.folders.map((folder) => html`<tr key=${folder.name}>
          <td><strong>${folder.name}</strong></td>
          <td><span class="mono">${folder.path}</span>
            ${folder.found ? null : html`<br /><span class="badge tone-check"><span class="badge-mark" aria-hidden="true">!</span>Not found</span>`}</td>
          <td><label class="inline-field"><input type="checkbox" checked=${folder.recursive}
            onChange=${(e) => toggle(folder, e.currentTarget.checked)} /> Look inside them too</label></td>
          <td><button type="button" class="button danger small" onClick=${() => setRemoving(folder)}
            aria-label=${`Stop watching ${folder.name}`}>Remove</button></td>
        </tr>`)}</tbody>
      </table></div>`}
    <div class="button-row">
      <button type="button" class="button secondary" id="add-folder" disabled=${busy || asking}
        title=${busy ? jobs.BUSY_HINT : undefined} onClick=${add}>Watch a folder</button>
      ${asking ? html`<p class="hint" role="status">Choose the folder in the window that opened.</p>` : null}
    </div>
    <${ConfirmDialog} open=${Boolean(removing)} danger=${true}
      title=${removing ? `Stop watching ${removing.name}?` : ''} confirm="Stop watching"
      onConfirm=${remove} onCancel=${() => setRemoving(null)}>
      <p>PDFs already imported from it are kept, and nothing in the folder is touched.</p>
    </${ConfirmDialog}>
  </section>`;
}

function Passwords({ page, reload, setMessage }) {
  const [kind, setKind] = useState('sender');
  const [value, setValue] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState(null);
  const [removing, setRemoving] = useState(null);
  const names = kind === 'inbox' ? page.inboxes.map((i) => i.name)
    : kind === 'folder' ? ['import', ...page.folders.map((f) => f.name)] : null;
  const save = async (event) => {
    event.preventDefault();
    setError(null);
    try {
      const answer = await api.post('/api/passwords', { kind, value: names && !value ? names[0] || '' : value, password });
      setPassword('');
      setValue('');
      setMessage(`Saved the password for ${KIND_WORDS[answer.saved.kind].toLowerCase()}: ${answer.saved.value}.`);
      reload();
    } catch (e) {
      setError(e);
    }
  };
  const remove = async () => {
    const scope = removing;
    setRemoving(null);
    try {
      await api.post('/api/passwords/remove', scope);
      setMessage(`Removed the password saved for ${scope.value}.`);
      reload();
    } catch (e) {
      setError(e);
    }
  };
  const field = error && /password/i.test(error.sentence || '') && (error.sentence || '').startsWith('Type') ? 'pdf-password' : 'pdf-value';
  return html`<section aria-labelledby="passwords-title">
    <h2 id="passwords-title">Passwords for protected PDFs</h2>
    <p class="hint">A password is tried only on PDFs from whoever it is saved for. It is kept in your system keychain and never shown again.</p>
    ${page.passwords.length === 0 ? html`<p>No PDF password is saved.</p>` : html`
      <div class="table-scroll"><table class="data-table" id="passwords-table">
        <caption class="visually-hidden">Saved PDF passwords</caption>
        <thead><tr><th scope="col">For</th><th scope="col">Who</th>
          <th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
        <tbody>${page.passwords.map((p) => html`<tr key=${`${p.kind}:${p.value}`}>
          <td>${KIND_WORDS[p.kind] || p.kind}</td><td>${p.value}</td>
          <td><button type="button" class="button danger small" onClick=${() => setRemoving(p)}
            aria-label=${`Remove the password for ${p.value}`}>Remove</button></td>
        </tr>`)}</tbody>
      </table></div>`}
    <form onSubmit=${save} aria-labelledby="password-form-title">
      <h3 id="password-form-title">Save a password</h3>
      <${ErrorSummary} error=${error} field=${field} />
      <div class="choices">
        <div class="field">
          <label for="pdf-kind">For</label>
          <select id="pdf-kind" value=${kind} onChange=${(e) => { setKind(e.currentTarget.value); setValue(''); }}>
            ${Object.entries(KIND_WORDS).map(([k, words]) => html`<option value=${k}>${words}</option>`)}
          </select>
        </div>
        ${names ? html`<div class="field">
            <label for="pdf-value">${kind === 'inbox' ? 'Inbox' : 'Folder'}</label>
            <select id="pdf-value" value=${value || names[0] || ''} onChange=${(e) => setValue(e.currentTarget.value)}>
              ${names.map((n) => html`<option value=${n}>${n === 'import' ? 'Imported by hand' : n}</option>`)}
            </select>
          </div>` : html`<${TextField} id="pdf-value" label=${kind === 'sender' ? 'Email address' : 'Domain'}
            value=${value} onInput=${setValue} hint=${kind === 'sender' ? 'Such as statements@bank.example' : 'Such as bank.example'} />`}
        <${TextField} id="pdf-password" label="Password" type="password" value=${password}
          onInput=${setPassword} autocomplete="new-password" />
      </div>
      <div class="button-row"><button type="submit" class="button primary">Save the password</button></div>
    </form>
    <${ConfirmDialog} open=${Boolean(removing)} danger=${true}
      title=${removing ? `Remove the password for ${removing.value}?` : ''} confirm="Remove the password"
      onConfirm=${remove} onCancel=${() => setRemoving(null)}>
      <p>Protected PDFs from there cannot be read until a password is saved again.</p>
    </${ConfirmDialog}>
  </section>`;
}

// The Microsoft sign-in's lines as they come, with the address to visit
// when no browser opened, then how it ended.
function SignInProgress() {
  const { job } = jobs.useJob();
  if (!job || job.kind !== 'microsoft') return null;
  return html`<div class="panel" id="sign-in-progress">
    <h2>Signing in with Microsoft</h2>
    <ul class="plain-list" aria-live="polite">${job.lines.map((line, i) => html`<li key=${i}>${line}</li>`)}</ul>
    ${job.state === 'done' ? html`<p role="status">Signed in as ${job.result.address}, and saved the inbox ${job.result.saved}.</p>` : null}
    ${job.state === 'failed' ? html`<p class="field-error" role="alert">${job.error}</p>` : null}
  </div>`;
}

export default function InboxesScreen() {
  const [page, setPage] = useState(null);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState('');
  const [version, setVersion] = useState(0);
  const finished = jobs.useJobsFinished();
  const reload = () => setVersion((n) => n + 1);
  useEffect(() => {
    api.get('/api/inboxes').then((p) => { setPage(p); setError(null); }, setError);
  }, [version, finished]);
  return html`<section aria-labelledby="inboxes-screen-title">
    <h1 id="inboxes-screen-title">Inboxes and folders</h1>
    <${ErrorSummary} error=${error} />
    ${message ? html`<p class="note" role="status">${message}</p>` : null}
    <div class="button-row"><${RunNowButton} /></div>
    <${SignInProgress} />
    ${page ? html`
      <${Inboxes} page=${page} reload=${reload} setMessage=${setMessage} />
      <${Folders} page=${page} reload=${reload} setMessage=${setMessage} />
      <${Passwords} page=${page} reload=${reload} setMessage=${setMessage} />` : error ? null
      : html`<p class="opening">Reading the inboxes and folders…</p>`}
  </section>`;
}
