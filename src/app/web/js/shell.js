// The frame every screen sits in: the navigation rail, the top bar (the
// client and its switcher, the last run, the job indicator, the theme), the
// job panel, and the question asked when the page belongs to another client.
import {
  html, createContext, useState, useEffect, useRef, useCallback, useContext,
} from './html.js';
import * as api from './api.js';
import { RAIL, SCREENS, screenFor } from './screens.js';
import { useRoute } from './router.js';
import * as jobs from './ui/jobs.js';
import { time, count } from './ui/format.js';
import { ConfirmDialog, useModal } from './ui/dialog.js';
import { ErrorSummary } from './ui/errors.js';

// { shell, refresh }: the shell's answer and a way to read it again after a
// change the rail's counts follow.
export const ShellContext = createContext({ shell: null, refresh: () => {} });

export function useShell() {
  return useContext(ShellContext);
}

const RUN_STATUS = {
  running: 'running now',
  ok: 'finished',
  errors: 'finished with errors',
  failed: 'failed',
  interrupted: 'did not finish',
};
const RUN_KIND = {
  fetch: 'Fetch', parse: 'Reading', extract: 'Extraction', import: 'Import', watch: 'Folder watch', run: 'Run',
};

export function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.dataset.theme = theme;
  else delete root.dataset.theme;
}

function Rail({ shell, active }) {
  return html`
    <nav class="rail" aria-label="Screens">
      <p class="product">${shell ? shell.product : 'Veltrane'}</p>
      ${RAIL.map((group) => {
        const present = group.filter((key) => SCREENS[key]);
        if (present.length === 0) return null;
        return html`<ul class="rail-group">
          ${present.map((key) => {
            const screen = SCREENS[key];
            const badge = shell && screen.badge ? screen.badge(shell) : null;
            return html`<li>
              <a href=${`#/${key}`} class=${active === key ? 'rail-link active' : 'rail-link'}
                aria-current=${active === key ? 'page' : undefined}>
                <span>${screen.label}</span>
                ${badge ? html`<span class=${`rail-badge ${badge.tone ? `tone-${badge.tone}` : ''}`}>
                  <span aria-hidden="true">${badge.text}</span><span class="visually-hidden">${badge.label}</span></span>` : null}
              </a></li>`;
          })}
        </ul>`;
      })}
    </nav>`;
}

function LastRun({ run }) {
  if (!run) return html`<p class="last-run">No run yet</p>`;
  return html`<p class="last-run">
    <span class="label">Last ${(RUN_KIND[run.kind] || run.kind).toLowerCase()}:</span>
    ${' '}${time(run.started)}, ${RUN_STATUS[run.status] || run.status}
    ${run.errors ? html`, <span class="tone-text-check">${count(run.errors)} ${run.errors === 1 ? 'error' : 'errors'}</span>` : null}
  </p>`;
}

function ThemeSwitch({ shell, onChange }) {
  const [error, setError] = useState(null);
  const system = shell && shell.system === 'windows' ? 'Match Windows'
    : shell && shell.system === 'mac' ? 'Match macOS' : 'Match the system';
  const changed = async (event) => {
    const theme = event.currentTarget.value;
    try {
      const answer = await api.put('/api/appearance', { theme });
      applyTheme(answer.theme);
      setError(null);
      onChange();
    } catch (e) {
      setError(e);
    }
  };
  return html`<div class="theme-switch">
    <label for="theme">Theme</label>
    <select id="theme" value=${shell ? shell.theme : 'system'} onChange=${changed}>
      <option value="light">Light</option>
      <option value="dark">Dark</option>
      <option value="system">${system}</option>
    </select>
    ${error ? html`<p class="field-error" role="alert">${error.sentence}</p>` : null}
  </div>`;
}

function ClientSwitcher({ shell }) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const box = useModal(open);
  const { busy } = jobs.useJob();

  const show = async () => {
    setError(null);
    setOpen(true);
    try {
      setList(await api.get('/api/clients'));
    } catch (e) {
      setError(e);
    }
  };
  const choose = async (id) => {
    try {
      await api.post('/api/clients/switch', { id });
      location.hash = '#/home';
      location.reload();
    } catch (e) {
      setError(e);
    }
  };
  if (!shell || !shell.client) return null;
  return html`<div class="client">
    <span class="label">Client:</span> <strong class="client-name">${shell.client.name}</strong>
    <button type="button" class="button secondary small" onClick=${show}
      aria-haspopup="dialog">Switch client</button>
    <dialog ref=${box} class="dialog wide" aria-labelledby="clients-title"
      onCancel=${(e) => { e.preventDefault(); setOpen(false); }}>
      <h2 id="clients-title">Switch client</h2>
      <${ErrorSummary} error=${error} />
      ${busy ? html`<p class="hint">${jobs.BUSY_HINT}</p>` : null}
      ${list && list.clients ? html`<table class="data-table clients">
        <caption class="visually-hidden">Clients of this office</caption>
        <thead><tr><th scope="col">Client</th><th scope="col" class="num">Stop</th>
          <th scope="col" class="num">Check</th><th scope="col">Last run</th><th scope="col"><span class="visually-hidden">Action</span></th></tr></thead>
        <tbody>${list.clients.map((row) => html`<tr key=${row.id}>
          <td>${row.name}${row.problem ? html`<br /><span class="hint">${row.problem}</span>` : null}</td>
          <td class="num">${row.stop === null ? '' : count(row.stop)}</td>
          <td class="num">${row.check === null ? '' : count(row.check)}</td>
          <td>${row.read ? time(row.read) : 'No run yet'}</td>
          <td>${row.id === list.active
            ? html`<span class="badge tone-clear">In use</span>`
            : html`<button type="button" class="button secondary small" disabled=${busy}
                onClick=${() => choose(row.id)}>Use ${row.name}</button>`}</td>
        </tr>`)}</tbody>
      </table>` : html`<p>Reading the clients…</p>`}
      <div class="button-row">
        <button type="button" class="button secondary" onClick=${() => setOpen(false)}>Close</button>
      </div>
    </dialog>
  </div>`;
}

function elapsed(started) {
  const seconds = Math.max(0, Math.round((Date.now() - new Date(started).getTime()) / 1000));
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, '0');
  return `${m}:${s}`;
}

// The job's indicator in the top bar and, below it, its panel: the kind,
// the time it has taken and its lines as they come, then its result in
// words or its error sentence.
function JobPanel() {
  const { job } = jobs.useJob();
  const [open, setOpen] = useState(false);
  const [, tick] = useState(0);
  const lastNumber = useRef(null);
  useEffect(() => {
    if (job && job.state === 'running' && lastNumber.current !== job.number) {
      lastNumber.current = job.number;
      setOpen(true);
    }
  }, [job]);
  useEffect(() => {
    if (!job || job.state !== 'running') return undefined;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [job && job.state, job && job.number]);

  const kind = job ? (jobs.KIND_WORDS[job.kind] || job.kind) : '';
  let summary = 'No work under way';
  if (job && job.state === 'running') summary = `${kind}: ${elapsed(job.started)}`;
  else if (job && job.state === 'done') summary = `${kind}: done`;
  else if (job && job.state === 'failed') summary = `${kind}: did not finish`;
  const tone = !job ? 'none' : job.state === 'failed' ? 'stop' : job.state === 'done' ? 'clear' : 'check';
  const errors = job && job.result && Array.isArray(job.result.errors) ? job.result.errors : [];
  return html`<div class="job">
    <button type="button" class=${`job-indicator tone-${tone}`} aria-expanded=${open ? 'true' : 'false'}
      aria-controls="job-panel" onClick=${() => setOpen(!open)} disabled=${!job}>
      ${job && job.state === 'running' ? html`<span class="spinner" aria-hidden="true"></span>` : null}
      ${summary}
    </button>
    <section id="job-panel" class=${open && job ? 'job-panel' : 'job-panel hidden'} aria-label="Work under way">
      <div aria-live="polite" class="job-lines-live">
        ${job ? html`
          <h2 class="job-title">${kind}</h2>
          <ol class="job-lines">${job.lines.map((line, i) => html`<li key=${i}>${line}</li>`)}</ol>
          ${job.state === 'done' ? html`<p class="job-result">Done. ${jobs.resultInWords(job.result)}${jobs.resultInWords(job.result) ? '.' : ''}</p>` : null}
          ${errors.length ? html`<ul class="job-errors">${errors.map((line, i) => html`<li key=${i}>${line}</li>`)}</ul>` : null}
          ${job.state === 'failed' ? html`<p class="job-error" role="alert"><strong>It did not finish.</strong> ${job.error}</p>` : null}` : null}
      </div>
      <button type="button" class="button secondary small" onClick=${() => setOpen(false)}>Hide</button>
    </section>
  </div>`;
}

function ClientChanged() {
  const [sentence, setSentence] = useState(null);
  useEffect(() => api.onClientChanged((s) => setSentence(s)), []);
  return html`<${ConfirmDialog} open=${sentence !== null} title="This page is out of date"
    confirm="Reload the page" cancel="Not now"
    onConfirm=${() => location.reload()} onCancel=${() => setSentence(null)}>
    <p>${sentence}</p>
  </${ConfirmDialog}>`;
}

function NoSuchScreen() {
  return html`<h1>There is nothing here</h1><p><a href="#/home">Go to Home</a></p>`;
}

const loaded = new Map();

// Which module of a screen the hash shows: its detail module when it has
// one and the hash goes further.
export function placeOf(route) {
  const screen = screenFor(route.key);
  if (!screen) return null;
  return route.params.length && screen.loadDetail ? `${route.key}/detail` : route.key;
}

// The screen for the hash, loaded once.
function Screen({ route }) {
  const screen = screenFor(route.key);
  const place = placeOf(route);
  const [module, setModule] = useState(() => loaded.get(place) || null);
  const [failed, setFailed] = useState(null);
  useEffect(() => {
    if (!screen) return undefined;
    let stale = false;
    if (loaded.has(place)) {
      setModule(loaded.get(place));
      return undefined;
    }
    setModule(null);
    const load = place.endsWith('/detail') ? screen.loadDetail : screen.load;
    load().then((m) => {
      loaded.set(place, m);
      if (!stale) setModule(m);
    }, (e) => { if (!stale) setFailed(e); });
    return () => { stale = true; };
  }, [place]);
  if (!screen) return html`<${NoSuchScreen} />`;
  if (failed) return html`<p role="alert">This screen could not be opened: ${String(failed)}</p>`;
  if (!module || loaded.get(place) !== module) return html`<p class="opening">Opening…</p>`;
  const Component = module.default;
  return html`<${Component} params=${route.params} key=${place} />`;
}

export function App() {
  const route = useRoute();
  const [shell, setShell] = useState(null);
  const [problem, setProblem] = useState(null);
  const main = useRef(null);
  const first = useRef(true);
  const finished = jobs.useJobsFinished();

  const refresh = useCallback(async () => {
    try {
      const answer = await api.get('/api/shell');
      if (answer.client) api.setClient(answer.client.id);
      setShell(answer);
      setProblem(null);
    } catch (e) {
      setProblem(e);
    }
  }, []);

  useEffect(() => {
    refresh().then(() => jobs.refresh());
  }, []);
  useEffect(() => {
    if (!first.current) refresh();
  }, [finished, route.key]);

  // A new screen takes focus, so a screen reader starts reading it; a move
  // within a screen (the next document in Review) leaves focus where it is.
  const place = placeOf(route);
  useEffect(() => {
    const screen = screenFor(route.key);
    document.title = `${screen ? screen.label : 'Nothing here'} – Veltrane`;
    if (first.current) {
      first.current = false;
    } else if (main.current) {
      main.current.focus();
    }
  }, [place]);

  const skip = (event) => {
    event.preventDefault();
    if (main.current) main.current.focus();
  };
  return html`<${ShellContext.Provider} value=${{ shell, refresh }}>
    <a class="skip-link" href="#main" onClick=${skip}>Skip to the screen</a>
    <div class="frame">
      <${Rail} shell=${shell} active=${route.key} />
      <div class="work">
        <header class="topbar">
          <${ClientSwitcher} shell=${shell} />
          <${LastRun} run=${shell ? shell.last_run : null} />
          <${JobPanel} />
          <${ThemeSwitch} shell=${shell} onChange=${refresh} />
        </header>
        <main id="main" tabindex="-1" ref=${main}>
          ${problem ? html`<${ErrorSummary} error=${problem} />` : null}
          ${shell ? html`<${Screen} route=${route} />` : problem ? null : html`<p class="opening">Opening Veltrane…</p>`}
        </main>
      </div>
    </div>
    <${ClientChanged} />
  </${ShellContext.Provider}>`;
}
