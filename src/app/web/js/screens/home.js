// Home: how much has been collected and read, what is ready and what
// waits, the newest documents, and where documents come from.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { useJobsFinished } from '../ui/jobs.js';
import { ErrorSummary } from '../ui/errors.js';
import { StatusBadge, BalanceBadge } from '../ui/badges.js';
import { count, time } from '../ui/format.js';
import { ImportButton } from '../ui/import.js';
import { RunNowButton } from '../ui/run.js';

function Tile({ figure, what, href, id }) {
  const body = html`<span class="figure" id=${id}>${count(figure)}</span><span class="what">${what}</span>`;
  return html`<div class="tile">${href ? html`<a href=${href}>${body}</a>` : body}</div>`;
}

export default function Home() {
  const [summary, setSummary] = useState(null);
  const [error, setError] = useState(null);
  const finished = useJobsFinished();
  useEffect(() => {
    api.get('/api/home').then((s) => { setSummary(s); setError(null); }, setError);
  }, [finished]);

  return html`<section aria-labelledby="home-title">
    <h1 id="home-title">Home</h1>
    <${ErrorSummary} error=${error} />
    <div class="button-row"><${ImportButton} /><${RunNowButton} primary=${false} /></div>
    ${summary ? html`
      <h2>Documents</h2>
      <div class="tiles">
        <${Tile} id="home-documents" figure=${summary.documents} what=${`documents read, ${count(summary.pages)} ${summary.pages === 1 ? 'page' : 'pages'}`} href="#/documents" />
        <${Tile} id="home-ready-documents" figure=${summary.ready.documents} what="documents ready to export" />
        <${Tile} id="home-ready-statements" figure=${summary.ready.statements} what="statements ready to export" />
        <${Tile} id="home-review-documents" figure=${summary.review.documents} what="documents waiting for review" href="#/review" />
        <${Tile} id="home-review-statements" figure=${summary.review.statements} what="statements waiting for review" href="#/review" />
        <${Tile} id="home-statements" figure=${summary.statements} what="bank statements" />
        <${Tile} id="home-transactions" figure=${summary.transactions} what="transactions" />
        <${Tile} id="home-to-confirm" figure=${summary.to_confirm} what="sets of bank details to confirm" />
      </div>
      <h2>Recent documents</h2>
      ${summary.recent.length === 0 ? html`<p>Nothing has been read yet. Import PDFs, or set up an inbox or a watched folder.</p>` : html`
        <div class="table-scroll" tabindex="0" role="region" aria-label="The newest documents"><table class="data-table" id="home-recent">
          <caption class="visually-hidden">The newest documents</caption>
          <thead><tr><th scope="col">File</th><th scope="col">Read by</th><th scope="col" class="num">Pages</th>
            <th scope="col">Status</th><th scope="col">Collected</th></tr></thead>
          <tbody>${summary.recent.map((row) => html`<tr key=${row.id}>
            <td class="wrap"><a href=${`#/documents/${row.id}`}>${row.file}</a></td>
            <td>${row.read_by}${row.kind === 'statement' ? html` <${BalanceBadge} passed=${row.passed} />` : null}</td>
            <td class="num">${row.pages === null ? '' : count(row.pages)}</td>
            <td><${StatusBadge} status=${row.status} /></td>
            <td>${time(row.imported)}</td>
          </tr>`)}</tbody>
        </table></div>`}
      <div class="columns">
        <div>
          <h2>Inboxes</h2>
          ${summary.inboxes.length === 0 ? html`<p>No inbox is set up.</p>` : html`<ul class="plain-list" id="home-inboxes">
            ${summary.inboxes.map((inbox) => html`<li key=${inbox.name}><strong>${inbox.name}</strong> <span class="hint">${inbox.username}</span></li>`)}
          </ul>`}
        </div>
        <div>
          <h2>Watched folders</h2>
          ${summary.folders.length === 0 ? html`<p>No folder is watched.</p>` : html`<ul class="plain-list" id="home-folders">
            ${summary.folders.map((folder) => html`<li key=${folder.name}><strong>${folder.name}</strong> <span class="hint mono">${folder.path}</span></li>`)}
          </ul>`}
        </div>
      </div>` : error ? null : html`<p class="opening">Reading the totals…</p>`}
  </section>`;
}
