// The background job the pages follow: one at a time, asked for with
// GET /api/jobs/latest while it runs. Screens start jobs through
// startJob(), disable their own job buttons while busy() and re-read their
// data when a job ends (useJobsFinished()).
import * as api from '../api.js';
import { useState, useEffect } from '../html.js';

export const BUSY_HINT = 'Veltrane is working on something. Wait for it to finish, then try again.';
const POLL_MS = 400;

// What each kind of job is doing, in words.
export const KIND_WORDS = {
  import: 'Importing and reading files',
  extract: 'Reading a document again',
  run: 'Running',
  google: 'Connecting to Google',
  microsoft: 'Signing in with Microsoft',
  scan: 'Scanning the register',
};

// A job's result values in words; other screens add the keys of their own
// jobs here. Each gives a phrase, or null to say nothing.
export const RESULT_WORDS = {
  emails: (n) => `${n} ${n === 1 ? 'email' : 'emails'} checked`,
  // A run's PDFs saved; the Microsoft sign-in's inbox saved (a name).
  saved: (n) => (typeof n === 'string' ? `Saved the inbox ${n}` : `${n} ${n === 1 ? 'PDF' : 'PDFs'} saved`),
  address: (a) => `signed in as ${a}`,
  imported: (n) => `${n} ${n === 1 ? 'file' : 'files'} imported`,
  duplicates: (n) => (n ? `${n} already collected` : null),
  rejected: (n) => (n ? `${n} refused` : null),
  read: (n) => `${n} ${n === 1 ? 'document' : 'documents'} read`,
  needs_review: (n) => `${n} waiting for review`,
  stops: (n) => `${n} Stop`,
  checks: (n) => `${n} Check`,
  connected: (flag) => (flag ? 'Connected to Google' : null),
  added: (n) => (n ? `${n} ${n === 1 ? 'transaction' : 'transactions'} added to Google Sheets` : null),
  ai_left: () => null,
  errors: () => null,
  nothing_set_up: (flag) => (flag ? 'No inbox or watched folder is set up yet' : null),
};

export function resultInWords(result) {
  const phrases = [];
  for (const [key, value] of Object.entries(result || {})) {
    const words = RESULT_WORDS[key];
    if (words) {
      const phrase = words(value);
      if (phrase) phrases.push(phrase);
    } else if (typeof value === 'number' || typeof value === 'string') {
      phrases.push(`${key.replace(/_/g, ' ')}: ${value}`);
    }
  }
  return phrases.join(', ');
}

let latest = null;
let finishedCount = 0;
let timer = 0;
let pollError = null;
const listeners = new Set();

function emit() {
  for (const listener of listeners) listener();
}

function set(job) {
  const wasRunning = latest && latest.state === 'running';
  latest = job;
  if (wasRunning && (!job || job.state !== 'running')) finishedCount += 1;
  emit();
}

function schedule() {
  if (timer) return;
  timer = setTimeout(async () => {
    timer = 0;
    await refresh();
  }, POLL_MS);
}

// Asks for the latest job once, and goes on asking while it runs.
export async function refresh() {
  try {
    const answer = await api.get('/api/jobs/latest');
    pollError = null;
    set(answer ? answer.job : null);
  } catch (e) {
    pollError = e;
    emit();
    if (e.clientChanged) return;
  }
  if (latest && latest.state === 'running') schedule();
}

// A job a route has just started.
export function follow(job) {
  if (!job) return;
  set(job);
  if (job.state === 'running') schedule();
}

// Sends the request that starts a job (`send` gives the answer, whose
// `job` is followed) and gives the answer.
export async function startJob(send) {
  const answer = await send();
  if (answer && answer.job) follow(answer.job);
  return answer;
}

export function currentJob() {
  return latest;
}

export function busy() {
  return Boolean(latest && latest.state === 'running');
}

// The latest job, re-rendering on every change.
export function useJob() {
  const [, tick] = useState(0);
  useEffect(() => {
    const listener = () => tick((n) => n + 1);
    listeners.add(listener);
    return () => listeners.delete(listener);
  }, []);
  return { job: latest, busy: busy(), error: pollError };
}

// A number that goes up each time a job ends: put it among an effect's
// inputs to read the screen's data again.
export function useJobsFinished() {
  useJob();
  return finishedCount;
}
