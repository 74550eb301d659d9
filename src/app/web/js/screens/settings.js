// Settings: automatic runs, the theme, AI extraction (what is sent shown in
// full before the box can be ticked; the key pasted and never shown back),
// the data folder, a database server or the built-in database, and what
// this program is.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { ErrorSummary, FieldError } from '../ui/errors.js';
import { ConfirmDialog } from '../ui/dialog.js';
import { count, dayInWords } from '../ui/format.js';
import { applyTheme, useShell } from '../shell.js';

// What AI extraction sends, as the console's `ai enable` says it.
const DISCLOSURE = [
  'AI extraction sends document text to Anthropic.',
  "When the templates cannot read a document fully, the text read from it is sent to Anthropic's "
    + 'Claude API, which suggests the missing values. The PDF itself is not sent, and nor is the '
    + 'email it came in. Bank statements are never sent. Every value the AI suggests is checked '
    + 'against the document, and anything uncertain goes to the review list.',
  "An invoice's text can include the supplier's bank details. The sort code, account number and "
    + 'IBAN the bank detail checks recognise, wherever they appear on the document, are replaced '
    + "with a note before anything is sent. The bank's BIC and the name on the account are still "
    + 'sent, and so is a bank detail printed with no label the program knows beside it and not in '
    + 'IBAN form.',
  'Requests use your own Anthropic API key and are billed to your Anthropic account. What '
    + "Anthropic keeps, and for how long, is set by that account's terms.",
];

const ENCRYPTION_WORDS = {
  full: "Encrypted, with the server's certificate and its name checked",
  certificate: "Encrypted, with the server's certificate checked but not its name",
  off: 'Not encrypted (only for a server on a network you trust)',
};

function minutesInWords(m) {
  if (m % 60 === 0) return m === 60 ? 'Every hour' : `Every ${m / 60} hours`;
  return `Every ${m} minutes`;
}

function Schedule({ schedule, reload }) {
  const [whileOpen, setWhileOpen] = useState(schedule.while_open);
  const [every, setEvery] = useState(schedule.every_minutes);
  const [error, setError] = useState(null);
  const [saved, setSaved] = useState('');
  const save = async (event) => {
    event.preventDefault();
    setError(null);
    setSaved('');
    try {
      const answer = await api.put('/api/settings/schedule', { while_open: whileOpen, every_minutes: Number(every) });
      setSaved(answer.while_open ? `Runs start by themselves ${minutesInWords(answer.every_minutes).toLowerCase()} while Veltrane is open.`
        : 'Runs start only when you choose Run now.');
      reload();
    } catch (e) {
      setError(e);
    }
  };
  return html`<form onSubmit=${save} aria-labelledby="schedule-title">
    <h2 id="schedule-title">Automatic runs</h2>
    <${ErrorSummary} error=${error} field="schedule-every" />
    <div class="field"><label class="inline-field"><input type="checkbox" id="schedule-on" checked=${whileOpen}
      onChange=${(e) => setWhileOpen(e.currentTarget.checked)} /> Collect and read new documents by themselves while Veltrane is open</label></div>
    <div class="field">
      <label for="schedule-every">How often</label>
      <select id="schedule-every" value=${String(every)} onChange=${(e) => setEvery(Number(e.currentTarget.value))}>
        ${schedule.choices.map((m) => html`<option value=${String(m)}>${minutesInWords(m)}</option>`)}
      </select>
    </div>
    ${saved ? html`<p class="note" role="status">${saved}</p>` : null}
    <div class="button-row"><button type="submit" class="button primary">Save automatic runs</button></div>
  </form>`;
}

function Theme({ theme }) {
  const { refresh } = useShell();
  const [chosen, setChosen] = useState(theme);
  const [error, setError] = useState(null);
  const choose = async (value) => {
    setError(null);
    try {
      const answer = await api.put('/api/appearance', { theme: value });
      setChosen(answer.theme);
      applyTheme(answer.theme);
      refresh();
    } catch (e) {
      setError(e);
    }
  };
  const options = [['light', 'Light'], ['dark', 'Dark'], ['system', 'Match the system']];
  return html`<fieldset class="field">
    <legend><h2>Theme</h2></legend>
    <${ErrorSummary} error=${error} />
    ${options.map(([value, words]) => html`<label class="inline-field side-by-side" key=${value}>
      <input type="radio" name="settings-theme" id=${`settings-theme-${value}`} value=${value}
        checked=${chosen === value} onChange=${() => choose(value)} /> ${words}</label>`)}
  </fieldset>`;
}

function Ai({ ai, reload }) {
  const [understood, setUnderstood] = useState(false);
  const [key, setKey] = useState('');
  const [model, setModel] = useState(ai.model);
  const [forget, setForget] = useState(false);
  const [error, setError] = useState(null);
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState('');
  const turnOn = async (event) => {
    event.preventDefault();
    setError(null);
    setWorking(true);
    try {
      const answer = await api.post('/api/ai/on', { understood, key, model });
      setKey('');
      setMessage(`AI extraction is on, using ${answer.model}. The key is kept in your system keychain.`);
      reload();
    } catch (e) {
      setError(e);
    } finally {
      setWorking(false);
    }
  };
  const turnOff = async () => {
    setError(null);
    try {
      const answer = await api.post('/api/ai/off', { forget_key: forget });
      setMessage(`AI extraction is off. Nothing more is sent to Anthropic.${answer.key_deleted ? ' The API key was deleted from the keychain.' : ''}`);
      setUnderstood(false);
      reload();
    } catch (e) {
      setError(e);
    }
  };
  const sentence = error ? error.sentence || '' : '';
  const field = sentence.startsWith('Tick') ? 'ai-understood'
    : sentence.includes('model') ? 'ai-model' : 'ai-key';
  const usage = html`<dl class="summary-list">
    <dt>Waiting to be sent</dt><dd id="ai-waiting">${ai.waiting === null ? 'Not known while the database cannot be opened' : `${count(ai.waiting)} ${ai.waiting === 1 ? 'document' : 'documents'}, up to ${count(ai.max_requests)} each time values are read`}</dd>
    <dt>Sent so far</dt><dd id="ai-sent">${ai.sent === null ? 'Not known while the database cannot be opened' : `${count(ai.sent)} ${ai.sent === 1 ? 'document' : 'documents'}`}</dd>
  </dl>`;
  return html`<section aria-labelledby="ai-title">
    <h2 id="ai-title">AI extraction</h2>
    ${message ? html`<p class="note" role="status">${message}</p>` : null}
    <${ErrorSummary} error=${error} field=${field} />
    ${ai.enabled ? html`
      <p>AI extraction is on, using <span class="mono">${ai.model}</span>.</p>
      ${usage}
      <div class="field"><label class="inline-field"><input type="checkbox" id="ai-forget" checked=${forget}
        onChange=${(e) => setForget(e.currentTarget.checked)} /> Also delete the API key from the keychain</label></div>
      <div class="button-row"><button type="button" class="button secondary" onClick=${turnOff}>Turn AI extraction off</button></div>` : html`
      <p>AI extraction is off. Nothing is sent to Anthropic.</p>
      ${usage}
      <div class="disclosure" id="ai-disclosure">
        ${DISCLOSURE.map((p, i) => (i === 0 ? html`<p key=${i}><strong>${p}</strong></p>` : html`<p key=${i}>${p}</p>`))}
      </div>
      <form onSubmit=${turnOn}>
        <div class="field"><label class="inline-field"><input type="checkbox" id="ai-understood" checked=${understood}
          onChange=${(e) => setUnderstood(e.currentTarget.checked)} aria-describedby="ai-disclosure" />
          I understand what is sent to Anthropic</label></div>
        <div class="field">
          <label for="ai-key">Your Anthropic API key</label>
          <p class="hint" id="ai-key-hint">${ai.key_saved ? 'A key is already saved. Leave this empty to use it.' : 'Made in the Anthropic Console. It is kept in your system keychain and never shown again.'}</p>
          ${field === 'ai-key' ? html`<${FieldError} id="ai-key-error" error=${error} />` : null}
          <input type="password" id="ai-key" value=${key} autocomplete="off" aria-describedby="ai-key-hint"
            onInput=${(e) => setKey(e.currentTarget.value)} />
        </div>
        <div class="field">
          <label for="ai-model">Model</label>
          <p class="hint" id="ai-model-hint">${`Such as ${ai.default_model}`}</p>
          ${field === 'ai-model' ? html`<${FieldError} id="ai-model-error" error=${error} />` : null}
          <input type="text" id="ai-model" value=${model} aria-describedby="ai-model-hint"
            onInput=${(e) => setModel(e.currentTarget.value)} />
        </div>
        <div class="button-row"><button type="submit" class="button primary" disabled=${working}>Turn AI extraction on</button></div>
        ${working ? html`<p class="hint" role="status">Checking the key with Anthropic…</p>` : null}
      </form>`}
  </section>`;
}

function Database({ data, reload }) {
  const server = data.server;
  const [form, setForm] = useState(() => ({
    kind: server && server.kind ? server.kind : 'postgresql',
    host: server ? server.host : '',
    port: String(server && server.port ? server.port : data.kinds.postgresql.port),
    name: server ? server.database : '',
    user: server ? server.user : '',
    password: '',
    encryption: server ? server.encryption : 'full',
    ca_file: server ? server.ca_file : '',
  }));
  const [error, setError] = useState(null);
  const [status, setStatus] = useState('');
  const [working, setWorking] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const set = (k) => (e) => {
    const value = e.currentTarget.value;
    setForm((f) => {
      const next = { ...f, [k]: value };
      if (k === 'kind' && data.kinds[value] && f.port === String(data.kinds[f.kind].port)) next.port = String(data.kinds[value].port);
      return next;
    });
  };
  const body = () => ({ ...form, port: /^\d+$/.test(form.port.trim()) ? Number(form.port.trim()) : form.port });
  const send = async (what) => {
    setError(null);
    setStatus('');
    setWorking(true);
    try {
      if (what === 'test') {
        await api.post('/api/database/test', body());
        setStatus('Connected to the server. Nothing was changed.');
      } else {
        const answer = await api.post('/api/database/use', body());
        setStatus(`Using ${answer.using} from now on. Documents already read stay in the built-in database.`);
        setForm((f) => ({ ...f, password: '' }));
        reload();
      }
    } catch (e) {
      setError(e);
    } finally {
      setWorking(false);
    }
  };
  const builtIn = async () => {
    setLeaving(false);
    setError(null);
    try {
      await api.post('/api/database/built-in');
      setStatus('Using the built-in database again. It still holds what it held before.');
      reload();
    } catch (e) {
      setError(e);
    }
  };
  const sentence = error ? error.sentence || '' : '';
  const field = sentence.includes('port') ? 'db-port' : sentence.includes('protected') ? 'db-encryption'
    : sentence.includes('address') ? 'db-host' : sentence.includes('name of the database') ? 'db-name'
      : sentence.includes('user') ? 'db-user' : undefined;
  const text = (id, k, label, hint, type = 'text') => html`<div class="field">
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${field === id ? html`<${FieldError} id=${`${id}-error`} error=${error} />` : null}
    <input type=${type} id=${id} value=${form[k]} onInput=${set(k)} autocomplete="off"
      class=${field === id ? 'invalid' : undefined} aria-describedby=${hint ? `${id}-hint` : undefined} />
  </div>`;
  return html`<section aria-labelledby="database-title">
    <h2 id="database-title">Database</h2>
    ${data.problem ? html`<div class="warning-block" role="alert"><p><strong>The database cannot be used now.</strong> ${data.problem}</p></div>` : null}
    <p id="database-in-use">${server ? html`Using a ${server.name} server: <span class="mono">${server.shown}</span>${server.local ? ' (on this computer)' : ''}.`
      : 'Using the built-in database in the data folder.'}</p>
    ${status ? html`<p class="note" role="status">${status}</p>` : null}
    <form onSubmit=${(e) => { e.preventDefault(); send('use'); }} aria-labelledby="database-form-title">
      <h3 id="database-form-title">A database server that several computers share</h3>
      <${ErrorSummary} error=${error} field=${field} />
      <fieldset class="field"><legend>Kind of server</legend>
        ${Object.entries(data.kinds).map(([k, kind]) => html`<label class="inline-field side-by-side" key=${k}>
          <input type="radio" name="db-kind" id=${`db-kind-${k}`} value=${k} checked=${form.kind === k} onChange=${set('kind')} /> ${kind.name}</label>`)}
      </fieldset>
      ${text('db-host', 'host', "Server's address", 'Such as db.example.com or 192.168.1.20')}
      ${text('db-port', 'port', 'Port', `Usually ${data.kinds[form.kind] ? data.kinds[form.kind].port : ''}`)}
      ${text('db-name', 'name', "Database's name")}
      ${text('db-user', 'user', 'User to connect as')}
      ${text('db-password', 'password', 'Password', server ? 'Leave it empty to keep the password already saved for this server.' : 'Kept in your system keychain, never in the settings file.', 'password')}
      <div class="field">
        <label for="db-encryption">How the connection is protected</label>
        <select id="db-encryption" value=${form.encryption} onChange=${set('encryption')}>
          ${Object.entries(ENCRYPTION_WORDS).map(([k, words]) => html`<option value=${k}>${words}</option>`)}
        </select>
      </div>
      ${text('db-ca-file', 'ca_file', 'Certificate file (optional)', "The certificate of the authority that signed the server's, if this computer does not trust it already.")}
      <div class="button-row">
        <button type="submit" class="button primary" disabled=${working}>Use this server</button>
        <button type="button" class="button secondary" disabled=${working} onClick=${() => send('test')}>Test the connection</button>
        ${server ? html`<button type="button" class="button danger" onClick=${() => setLeaving(true)}>Back to the built-in database</button>` : null}
      </div>
      ${working ? html`<p class="hint" role="status">Connecting to the server…</p>` : null}
    </form>
    <${ConfirmDialog} open=${leaving} danger=${true} title="Go back to the built-in database?"
      confirm="Use the built-in database" onConfirm=${builtIn} onCancel=${() => setLeaving(false)}>
      <p>Veltrane stops using the server and its saved password is deleted from your keychain. What was read while the server was in use stays on the server; the built-in database holds what it held before.</p>
    </${ConfirmDialog}>
  </section>`;
}

function DataFolder({ folder }) {
  const [error, setError] = useState(null);
  const open = async () => {
    setError(null);
    try {
      await api.post('/api/data/open');
    } catch (e) {
      setError(e);
    }
  };
  return html`<section aria-labelledby="data-title">
    <h2 id="data-title">Data folder</h2>
    <${ErrorSummary} error=${error} />
    <p>Everything Veltrane keeps for this business is in <span class="mono" id="data-folder">${folder}</span>. Passwords and keys are kept in your system keychain instead.</p>
    <div class="button-row"><button type="button" class="button secondary" onClick=${open}>Open the data folder</button></div>
  </section>`;
}

export default function SettingsScreen() {
  const [page, setPage] = useState(null);
  const [error, setError] = useState(null);
  const [version, setVersion] = useState(0);
  const reload = () => setVersion((n) => n + 1);
  useEffect(() => {
    api.get('/api/settings').then((p) => { setPage(p); setError(null); }, setError);
  }, [version]);
  return html`<section aria-labelledby="settings-title">
    <h1 id="settings-title">Settings</h1>
    <${ErrorSummary} error=${error} />
    ${page ? html`
      <${Schedule} schedule=${page.schedule} reload=${reload} />
      <${Theme} theme=${page.theme} />
      <${Ai} key=${`a${page.ai.enabled}`} ai=${page.ai} reload=${reload} />
      <${DataFolder} folder=${page.data.folder} />
      <${Database} key=${page.data.server ? page.data.server.shown : 'built-in'} data=${page.data} reload=${reload} />
      <section aria-labelledby="about-title">
        <h2 id="about-title">About</h2>
        <p id="about">${page.about.product} ${page.about.version}, released ${dayInWords(page.about.released)}.</p>
        <p><a href=${page.links.brimtol} target="_blank" rel="noopener noreferrer">${page.links.brimtol}</a></p>
      </section>` : error ? null : html`<p class="opening">Reading the settings…</p>`}
  </section>`;
}
