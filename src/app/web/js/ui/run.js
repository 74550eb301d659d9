// Run now: one whole run as a background job (POST /api/run), followed in
// the job panel; the button waits while any job runs, and says why.
import { html, useState } from '../html.js';
import * as api from '../api.js';
import * as jobs from './jobs.js';
import { ErrorSummary } from './errors.js';

export function RunNowButton({ primary = true }) {
  const { busy } = jobs.useJob();
  const [error, setError] = useState(null);
  const run = async () => {
    setError(null);
    try {
      await jobs.startJob(() => api.post('/api/run'));
    } catch (e) {
      setError(e);
    }
  };
  return html`<div class="run-now">
    <${ErrorSummary} error=${error} />
    <button type="button" class=${primary ? 'button primary' : 'button secondary'} id="run-now"
      disabled=${busy} aria-describedby=${busy ? 'run-busy' : undefined} onClick=${run}>Run now</button>
    ${busy ? html`<p class="hint" id="run-busy">${jobs.BUSY_HINT}</p>` : null}
  </div>`;
}
