// Templates: every template explained (where it comes from, what it
// reads, which documents it is used for and how each field is found), the
// problems of those that cannot be used, a new template of your own copied
// from another for one sender, and opening one in the text editor.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { ErrorSummary, FieldError } from '../ui/errors.js';

const RULE_WORDS = { keyword: 'Beside a label', regex: 'By a pattern', position: 'At a place on the page' };
const OCCURRENCE_WORDS = { first: 'the first one found', last: 'the last one found', only: 'only when it is found once' };

function fieldLabel(name) {
  const spaced = name.replace(/_/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

function listed(items) {
  return items.map((item, i) => html`${i ? ', ' : ''}<span class="mono">${item}</span>`);
}

function pageWords(page) {
  if (page === null) return 'on any page';
  if (page === -1) return 'on the last page';
  if (page < 0) return `on page ${-page} from the end`;
  return `on page ${page}`;
}

function Rule({ rule }) {
  return html`<li>
    <strong>${RULE_WORDS[rule.kind] || rule.kind}</strong>${rule.keywords.length ? html`: ${listed(rule.keywords)}` : null}
    ${rule.pattern ? html`, matching <span class="mono">${rule.pattern}</span>` : null}
    ${rule.exclude.length ? html`; not beside ${listed(rule.exclude)}` : null}
    ; ${OCCURRENCE_WORDS[rule.occurrence] || rule.occurrence}, ${pageWords(rule.page)}.
  </li>`;
}

function matchWords(match) {
  const parts = [];
  if (match.senders.length) parts.push(html`mail from ${listed(match.senders)}`);
  if (match.subjects.length) parts.push(html`subjects containing ${listed(match.subjects)}`);
  if (match.text.length) parts.push(html`documents holding ${listed(match.text)}`);
  if (!parts.length) return 'Every document that no better template fits.';
  return parts.map((p, i) => html`${i ? '; ' : ''}${p}`);
}

function Template({ tmpl, onOpen, opening }) {
  const id = `template-${tmpl.name.replace(/[^A-Za-z0-9]+/g, '-')}`;
  return html`<article class="panel" aria-labelledby=${id}>
    <h2 id=${id}>${tmpl.name}</h2>
    <p class="hint">${tmpl.source === 'sample' ? 'Comes with Veltrane' : html`Yours, in the file <span class="mono">${tmpl.file}</span>`}${' · '}${tmpl.kind === 'statement' ? 'Reads bank statements' : 'Reads invoices and other documents field by field'}</p>
    ${tmpl.description ? html`<p>${tmpl.description}</p>` : null}
    <p><strong>Used for:</strong> ${matchWords(tmpl.match)}</p>
    ${tmpl.kind === 'statement' ? html`<p>It reads the transaction table, and every balance is checked.</p>` : html`
      <div class="table-scroll" tabindex="0" role="region" aria-label=${`The fields of ${tmpl.name}`}><table class="data-table">
        <caption class="visually-hidden">${`The fields of ${tmpl.name}`}</caption>
        <thead><tr><th scope="col">Field</th><th scope="col">Kind of value</th><th scope="col">Needed</th><th scope="col">How it is found</th></tr></thead>
        <tbody>${tmpl.fields.map((f) => html`<tr key=${f.name}>
          <td>${fieldLabel(f.name)}</td><td>${f.type}</td><td>${f.required ? 'Yes' : 'No'}</td>
          <td><ul class="plain-list rules">${f.rules.map((r, i) => html`<${Rule} key=${i} rule=${r} />`)}</ul></td>
        </tr>`)}</tbody>
      </table></div>`}
    ${tmpl.file ? html`<div class="button-row"><button type="button" class="button secondary small"
      disabled=${opening} onClick=${() => onOpen(tmpl.file)} aria-label=${`Open ${tmpl.name} in the text editor`}>Open in the text editor</button></div>` : null}
  </article>`;
}

function NewTemplate({ templates, onMade }) {
  const [name, setName] = useState('');
  const [from, setFrom] = useState('Invoice (sample)');
  const [sender, setSender] = useState('');
  const [error, setError] = useState(null);
  const make = async (event) => {
    event.preventDefault();
    setError(null);
    try {
      const answer = await api.post('/api/templates', { name, from, sender });
      setName('');
      setSender('');
      onMade(answer.made);
    } catch (e) {
      setError(e);
    }
  };
  const sentence = error && (error.sentence || '');
  const field = sentence && sentence.startsWith('Only for mail from') ? 'new-template-sender' : 'new-template-name';
  return html`<form onSubmit=${make} class="panel" aria-labelledby="new-template-title">
    <h2 id="new-template-title">A new template of your own</h2>
    <${ErrorSummary} error=${error} field=${field} />
    <div class="field">
      <label for="new-template-name">Name</label>
      <p class="hint" id="new-template-name-hint">Up to 80 letters, such as the supplier's name.</p>
      ${field === 'new-template-name' ? html`<${FieldError} id="new-template-name-error" error=${error} />` : null}
      <input type="text" id="new-template-name" value=${name} aria-describedby="new-template-name-hint"
        onInput=${(e) => setName(e.currentTarget.value)} />
    </div>
    <div class="field">
      <label for="new-template-from">Copied from</label>
      <select id="new-template-from" value=${from} onChange=${(e) => setFrom(e.currentTarget.value)}>
        ${templates.map((t) => html`<option value=${t.name}>${t.name}</option>`)}
      </select>
    </div>
    <div class="field">
      <label for="new-template-sender">Only for mail from (optional)</label>
      <p class="hint" id="new-template-sender-hint">An address or a domain, such as accounts@supplier.example</p>
      ${field === 'new-template-sender' ? html`<${FieldError} id="new-template-sender-error" error=${error} />` : null}
      <input type="text" id="new-template-sender" value=${sender} aria-describedby="new-template-sender-hint"
        onInput=${(e) => setSender(e.currentTarget.value)} />
    </div>
    <div class="button-row"><button type="submit" class="button primary">Make the template</button></div>
  </form>`;
}

export default function TemplatesScreen() {
  const [page, setPage] = useState(null);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState('');
  const [opening, setOpening] = useState(false);
  const [version, setVersion] = useState(0);
  useEffect(() => {
    api.get('/api/templates').then((p) => { setPage(p); setError(null); }, setError);
  }, [version]);
  const open = async (file) => {
    setOpening(true);
    setError(null);
    try {
      const answer = await api.post('/api/templates/open', file ? { file } : {});
      setMessage(answer.opened === 'folder' ? 'Opened the templates folder.'
        : `Opened ${answer.opened} in the text editor. Changes take effect the next time documents are read.`);
    } catch (e) {
      setError(e);
    } finally {
      setOpening(false);
    }
  };
  const made = (file) => {
    setMessage(`Made ${file} in the templates folder. Open it in the text editor to change its labels.`);
    setVersion((n) => n + 1);
  };
  return html`<section aria-labelledby="templates-title">
    <h1 id="templates-title">Templates</h1>
    <p>Templates say which documents they are used for and how each value is found on the page.</p>
    <${ErrorSummary} error=${error} />
    ${message ? html`<p class="note" role="status">${message}</p>` : null}
    ${page ? html`
      <div class="button-row">
        <button type="button" class="button secondary" disabled=${opening} onClick=${() => open(null)}>Open the templates folder</button>
        <span class="hint mono">${page.folder}</span>
      </div>
      ${page.problems.length ? html`<div class="warning-block" role="region" aria-labelledby="template-problems-title">
        <h2 id="template-problems-title">Templates that cannot be used</h2>
        <ul class="plain-list">${page.problems.map((p, i) => html`<li key=${i}>${p}</li>`)}</ul>
      </div>` : null}
      <${NewTemplate} templates=${page.templates} onMade=${made} />
      ${page.templates.map((t) => html`<${Template} key=${t.name} tmpl=${t} onOpen=${open} opening=${opening} />`)}` : error ? null
      : html`<p class="opening">Reading the templates…</p>`}
  </section>`;
}
