// The category rules: shown as written, started from the sample, opened in
// the text editor, and applied to every transaction.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { ErrorSummary } from '../ui/errors.js';
import { useJob, BUSY_HINT } from '../ui/jobs.js';
import { plural } from '../ui/format.js';

const DIRECTIONS = { any: 'Money in or out', in: 'Money in only', out: 'Money out only' };

function RulesTable({ rules }) {
  return html`
    <div class="table-scroll">
      <table class="data-table" id="rules">
        <caption class="visually-hidden">The category rules, in the order they are tried</caption>
        <thead><tr>
          <th scope="col" class="num">Order</th><th scope="col">Category</th>
          <th scope="col">Descriptions holding any of</th><th scope="col">Pattern</th>
          <th scope="col">Applies to</th>
        </tr></thead>
        <tbody>${rules.map((r, i) => html`
          <tr key=${i}>
            <td class="num">${i + 1}</td>
            <th scope="row">${r.category}</th>
            <td>${r.contains.length ? r.contains.join(', ') : html`<span class="label">No words</span>`}</td>
            <td>${r.pattern === null ? html`<span class="label">None</span>` : html`<code class="mono">${r.pattern}</code>`}</td>
            <td>${DIRECTIONS[r.direction] || r.direction}</td>
          </tr>`)}
        </tbody>
      </table>
    </div>`;
}

function changedSentence(changed) {
  return changed === 0 ? 'No transaction changed category.'
    : `${plural(changed, 'transaction')} changed category.`;
}

export default function Categories() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [done, setDone] = useState(null);
  const [working, setWorking] = useState(false);
  const { busy } = useJob();

  const load = async () => {
    try {
      setData(await api.get('/api/categories'));
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => { load(); }, []);

  const act = async (action) => {
    setWorking(true);
    setError(null);
    setDone(null);
    try {
      const answer = await api.post(`/api/categories/${action}`);
      if (action === 'edit') {
        setDone(`The rules were opened in your text editor (${answer.opened}). Save them there, then apply them here.`);
      } else {
        setDone(`${action === 'start' ? 'The sample rules were written and applied. ' : ''}${changedSentence(answer.changed)}`);
      }
    } catch (e) {
      setError(e);
    }
    setWorking(false);
    await load();
  };

  const blocked = busy || working;
  return html`
<section aria-labelledby="categories-title">
    <p><a href="#/statements">Statements</a></p>
    <h1 id="categories-title">Category rules</h1>
    <${ErrorSummary} error=${error} />
    <p class="hint">Each rule names a category and the words or pattern that mark a transaction as belonging
      to it. Rules are tried from the top: the first that fits a transaction gives its category.</p>
    ${done ? html`<p class="outcome" role="status">${done}</p>` : html`<p class="visually-hidden" role="status"></p>`}
    ${data === null && !error ? html`<p class="opening">Opening…</p>` : null}
    ${data && !data.exists ? html`
      <p>There are no category rules yet. Start from the sample rules that come with Veltrane, then change
        them to suit your bank's wording.</p>
      <div class="button-row">
        <button type="button" class="button primary" disabled=${blocked} onClick=${() => act('start')}
          aria-describedby=${busy ? 'rules-busy' : undefined}>Start from the sample</button>
      </div>` : null}
    ${data && data.exists ? html`
      ${data.problem ? html`
        <div class="warning-block" role="alert">
          <p><span class="icon" aria-hidden="true">!</span><strong>These rules cannot be used.</strong></p>
          <p>${data.problem}</p>
          <p>Edit the rules to put this right, then apply them again.</p>
        </div>` : html`
        ${data.rules.length ? html`<${RulesTable} rules=${data.rules} />` : html`<p>The rules file holds no rules yet.</p>`}`}
      <div class="button-row">
        <button type="button" class="button primary" disabled=${blocked} onClick=${() => act('apply')}
          aria-describedby=${busy ? 'rules-busy' : undefined}>Apply the rules</button>
        <button type="button" class="button secondary" disabled=${working} onClick=${() => act('edit')}>Edit the rules</button>
      </div>` : null}
    ${busy ? html`<p class="hint" id="rules-busy">${BUSY_HINT}</p>` : null}</section>`;
}
