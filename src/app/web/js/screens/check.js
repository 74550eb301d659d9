// One check in full: the verdict's sentence and advice first (a Stop as a
// warning no one can miss), every alert, the details asked for beside those
// trusted (masked until a deliberate action writes them out for reading
// back), and the two explicit forms: a decision, and trusting the one set a
// document offers.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { VerdictBadge } from '../ui/badges.js';
import { ErrorSummary } from '../ui/errors.js';
import { time } from '../ui/format.js';
import { SignInFields, today, partsOf, differences } from './register.js';

function Verdict({ check }) {
  if (check.verdict === 'stop') {
    return html`<section class="warning-block" aria-labelledby="verdict-title">
      <h2 id="verdict-title"><span class="icon" aria-hidden="true">!</span>Stop</h2>
      <p><strong>${check.summary}</strong></p>
      ${check.action ? html`<p>${check.action}</p>` : null}
    </section>`;
  }
  const block = check.verdict === 'check' ? 'reason' : 'note';
  return html`<section class=${block} aria-labelledby="verdict-title">
    <h2 id="verdict-title" class="verdict-heading"><${VerdictBadge} verdict=${check.verdict} /></h2>
    <p><strong>${check.summary}</strong></p>
    ${check.action ? html`<p>${check.action}</p>` : null}
  </section>`;
}

function Alerts({ alerts }) {
  if (!alerts.length) return null;
  return html`<h2>What was found</h2>
    <ul class="alerts">
      ${alerts.map((a, i) => html`<li key=${i} class=${`alert tone-edge-${a.level}`}>
        <${VerdictBadge} verdict=${a.level} /> <strong>${a.title}.</strong> ${a.explanation}
      </li>`)}
    </ul>`;
}

// The masked sets side by side, with what differs said in words; the
// written-out forms only while the person has asked for them.
function Details({ check }) {
  const [written, setWritten] = useState(null);
  const [error, setError] = useState(null);
  const show = async () => {
    setError(null);
    try {
      setWritten(await api.get(`/api/alerts/${check.key}/details`));
    } catch (e) {
      setError(e);
    }
  };
  const trustedParts = check.trusted.map(partsOf);
  const supplier = check.supplier || 'this supplier';
  return html`<section aria-labelledby="details-title">
    <h2 id="details-title">Bank details</h2>
    <div class="compare">
      <div>
        <h3>Asked to be paid to</h3>
        ${check.asked.length ? html`<ul class="sets">${check.asked.map((shown, i) => {
          const differs = differences(partsOf(shown), trustedParts);
          return html`<li key=${i}><span class="mono">${shown}</span>
            ${check.trusted.length ? html`<br /><span class=${differs ? 'tone-text-stop' : 'tone-text-clear'}>${differs || 'The same as details trusted for this supplier.'}</span>` : null}</li>`;
        })}</ul>` : html`<p class="hint">No bank details were found to check.</p>`}
      </div>
      <div>
        <h3>Trusted for ${supplier}</h3>
        ${check.trusted.length ? html`<ul class="sets">${check.trusted.map((shown, i) => html`<li key=${i} class="mono">${shown}</li>`)}</ul>`
          : html`<p class="hint">No details are trusted for ${supplier} yet.</p>`}
      </div>
    </div>
    <${ErrorSummary} error=${error} />
    ${written ? html`<div class="written" role="region" aria-label="Bank details written out">
        <p><strong>Shown so you can read them back to the supplier on a phone number you already have, never one from this email or invoice.</strong></p>
        <div class="compare">
          <div><h3>Asked to be paid to</h3><ul class="sets">${written.asked.map((w, i) => html`<li key=${i} class="mono">${w}</li>`)}</ul></div>
          <div><h3>Trusted for ${supplier}</h3><ul class="sets">${written.trusted.map((w, i) => html`<li key=${i} class="mono">${w}</li>`)}</ul></div>
        </div>
        <div class="button-row"><button type="button" class="button secondary" onClick=${() => setWritten(null)}>Hide the details</button></div>
      </div>`
      : (check.asked.length || check.trusted.length) ? html`<div class="button-row">
        <button type="button" class="button secondary" onClick=${show}>Show the details in full to read back</button></div>` : null}
  </section>`;
}

function DecideForm({ check, onDone }) {
  const [decision, setDecision] = useState(check.decision || '');
  const [note, setNote] = useState('');
  const [error, setError] = useState(null);
  const [saved, setSaved] = useState(false);
  const submit = async (event) => {
    event.preventDefault();
    setError(null);
    try {
      await api.post(`/api/alerts/${check.key}/decide`, { decision, note });
      setSaved(true);
      onDone();
    } catch (e) {
      setError(e);
    }
  };
  return html`<form class="panel" onSubmit=${submit} aria-labelledby="decide-title">
    <h2 id="decide-title">Decide</h2>
    ${check.decision ? html`<p>Decided by ${check.decided_by}, ${time(check.decided_at)}: ${check.decision_said}.${check.note ? ` ${check.note}` : ''}</p>` : null}
    <${ErrorSummary} error=${error} field="decision-0" />
    ${saved ? html`<p role="status" class="tone-text-clear">The decision was recorded.</p>` : null}
    <fieldset class="field">
      <legend>What did you decide?</legend>
      ${Object.entries(check.decisions).map(([key, words], i) => html`<div class="radio" key=${key}>
        <input type="radio" id=${`decision-${i}`} name="decision" value=${key} checked=${decision === key}
          onChange=${() => setDecision(key)} />
        <label for=${`decision-${i}`}>${words.charAt(0).toUpperCase() + words.slice(1)}</label>
      </div>`)}
    </fieldset>
    <div class="field">
      <label for="decision-note">Note</label>
      <p class="hint" id="decision-note-hint">Anything worth keeping, such as who at the supplier you spoke to.</p>
      <textarea id="decision-note" rows="3" aria-describedby="decision-note-hint" value=${note}
        onInput=${(e) => setNote(e.currentTarget.value)}></textarea>
    </div>
    <div class="button-row"><button type="submit" class="button primary" disabled=${!decision}>Record the decision</button></div>
  </form>`;
}

function Trusted({ done }) {
  return html`<section class="panel" role="status" aria-labelledby="trusted-title"><h2 id="trusted-title">Details trusted</h2>
    <p>${done.awaiting
      ? `${done.trusted} for ${done.supplier} now wait for a second person to approve them before they are trusted.`
      : `${done.trusted} are now trusted for ${done.supplier}.`}${done.added ? ` ${done.supplier} was added to the register.` : ''}</p></section>`;
}

function TrustForm({ check, onDone }) {
  const offer = check.offer;
  const approval = check.approval;
  const [form, setForm] = useState({ method: Object.keys(check.methods)[0], on: today(), by: '', by_name: '', by_password: '' });
  const [error, setError] = useState(null);
  const set = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  const submit = async (event) => {
    event.preventDefault();
    setError(null);
    try {
      const answer = await api.post(`/api/alerts/${check.key}/trust`, form);
      onDone(answer);
    } catch (e) {
      setForm({ ...form, by_password: '' });
      setError(e);
    }
  };
  return html`<form class="panel" onSubmit=${submit} aria-labelledby="trust-title">
    <h2 id="trust-title">Trust the details</h2>
    <p>Trust <span class="mono">${offer.shown}</span> for ${offer.supplier}${offer.new ? ', who will be added to the register' : ''}, once you have confirmed them with the supplier on a number you already have.</p>
    <${ErrorSummary} error=${error} field="trust-method" />
    <div class="choices">
      <div class="field">
        <label for="trust-method">How they were confirmed</label>
        <select id="trust-method" value=${form.method} onChange=${set('method')}>
          ${Object.entries(check.methods).map(([key, words]) => html`<option key=${key} value=${key}>${words}</option>`)}
        </select>
      </div>
      <div class="field">
        <label for="trust-on">When</label>
        <p class="hint" id="trust-on-hint">For example, 2026-03-05</p>
        <input id="trust-on" type="text" inputmode="numeric" aria-describedby="trust-on-hint" value=${form.on} onInput=${set('on')} />
      </div>
      ${approval.required ? null : html`<div class="field">
        <label for="trust-by">Who confirmed them</label>
        <input id="trust-by" type="text" value=${form.by} onInput=${set('by')} autocomplete="name" />
      </div>`}
    </div>
    ${approval.required ? html`<p class="hint">Second-person approval is on: sign in with your name from the approval list. Another approver must then approve them.</p>
      <${SignInFields} prefix="trust" approvers=${approval.approvers} form=${form} setForm=${setForm} name="by_name" password="by_password" legend="Your sign-in" />` : null}
    <div class="button-row"><button type="submit" class="button primary">Trust these details</button></div>
  </form>`;
}

export default function Check({ params }) {
  const key = params[0];
  const [check, setCheck] = useState(null);
  const [error, setError] = useState(null);
  const [round, setRound] = useState(0);
  const [trusted, setTrusted] = useState(null);
  // Another check's page never shows the one before it, even for a moment.
  useEffect(() => {
    setCheck(null);
    setTrusted(null);
  }, [key]);
  useEffect(() => {
    let stale = false;
    api.get(`/api/alerts/${encodeURIComponent(key)}`).then((c) => {
      if (!stale) {
        setCheck(c);
        setError(null);
      }
    }, (e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [key, round]);
  const again = () => setRound((r) => r + 1);
  if (!check) {
    return html`<p><a href="#/checks">Back to every check</a></p>
      ${error ? html`<h1>This check could not be shown</h1><${ErrorSummary} error=${error} />` : html`<p class="opening">Opening…</p>`}`;
  }
  return html`
    <p><a href="#/checks">Back to every check</a></p>
    <h1>${check.kind === 'email' ? `Email: ${check.file}` : check.file}</h1>
    <dl class="summary-list">
      <dt>Verdict</dt><dd><${VerdictBadge} verdict=${check.verdict} /></dd>
      <dt>Supplier</dt><dd>${check.supplier || 'Not known to the register'}</dd>
      ${check.from ? html`<dt>From</dt><dd>${check.from}</dd>` : null}
      ${check.received ? html`<dt>Received</dt><dd>${time(check.received)}</dd>` : null}
      ${check.extraction_id ? html`<dt>Document</dt><dd><a href=${`#/documents/${check.id}`}>Open the document</a></dd>` : null}
    </dl>
    <${Verdict} check=${check} />
    ${check.problem ? html`<p class="note" role="status">${check.problem}</p>` : null}
    <${Alerts} alerts=${check.alerts} />
    <${Details} check=${check} key=${`details-${round}`} />
    <${DecideForm} check=${check} onDone=${again} key=${`decide-${round}`} />
    ${trusted ? html`<${Trusted} done=${trusted} />` : null}
    ${check.offer ? html`<${TrustForm} check=${check} onDone=${(answer) => { setTrusted(answer); again(); }} />` : null}
    `;
}
