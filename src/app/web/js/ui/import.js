// Import PDFs: the window's own file dialog opens (POST /api/import) and the
// job it starts is followed in the job panel. Dropping files on the window
// does the same.
import { html, useState } from '../html.js';
import * as api from '../api.js';
import * as jobs from './jobs.js';
import { ErrorSummary } from './errors.js';

export function ImportButton({ primary = true }) {
  const { busy } = jobs.useJob();
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  const choose = async () => {
    setAsking(true);
    setError(null);
    setNote('');
    try {
      const answer = await jobs.startJob(() => api.post('/api/import'));
      if (!answer || answer.job === null) setNote('No files were chosen.');
    } catch (e) {
      setError(e);
    } finally {
      setAsking(false);
    }
  };
  return html`<div class="import">
    <${ErrorSummary} error=${error} />
    <button type="button" class=${primary ? 'button primary' : 'button secondary'}
      disabled=${busy || asking} aria-describedby=${busy ? 'import-busy' : undefined}
      onClick=${choose}>Import PDFs</button>
    ${busy ? html`<p class="hint" id="import-busy">${jobs.BUSY_HINT}</p>` : null}
    ${asking ? html`<p class="hint" role="status">Choose the files in the window that opened.</p>` : null}
    ${note ? html`<p class="hint" role="status">${note}</p>` : null}
  </div>`;
}
