// The one client of the window's JSON interface. Every request names the
// client the page was drawn for, sends and reads JSON, and turns every
// refusal into the sentence the server gave. A page drawn for another
// client (409 with client_changed) is handled here, once, for every screen.

export const CLIENT_HEADER = 'X-Brimtol-Client';
const UNREACHABLE = 'Veltrane did not answer. Check that its window is still open, then try again.';
const WENT_WRONG = 'Something went wrong. The log has the details.';

let clientId = '';
const clientChangedListeners = new Set();

// A refused request: `sentence` is what the person is shown, as it stands.
export class ApiError extends Error {
  constructor(status, sentence, body) {
    super(sentence);
    this.status = status;
    this.sentence = sentence;
    this.body = body;
    this.clientChanged = Boolean(body && body.client_changed === true);
  }
}

// The client the page is for; empty for a data folder on its own.
export function setClient(id) {
  clientId = id == null ? '' : String(id);
}

export function currentClient() {
  return clientId;
}

// `listener(sentence)` is called when the server says this page belongs to
// another client; the frame asks the person to reload.
export function onClientChanged(listener) {
  clientChangedListeners.add(listener);
  return () => clientChangedListeners.delete(listener);
}

async function readBody(answer) {
  const type = answer.headers.get('Content-Type') || '';
  if (type.startsWith('application/json')) {
    try {
      return await answer.json();
    } catch (e) {
      return null;
    }
  }
  return null;
}

// Sends one request; gives the answer's JSON (or the Response itself for a
// non-JSON answer when `raw`). Throws ApiError on any refusal.
export async function request(method, path, body, { raw = false } = {}) {
  const headers = { Accept: 'application/json' };
  if (clientId !== '') headers[CLIENT_HEADER] = clientId;
  const init = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, UNREACHABLE, null);
  }
  if (answer.ok) {
    if (raw) return answer;
    const data = await readBody(answer);
    return data;
  }
  const data = await readBody(answer);
  let sentence = data && typeof data.error === 'string' ? data.error : '';
  if (!sentence) {
    const text = data === null ? await answer.text().catch(() => '') : '';
    sentence = text && text.length < 300 ? text.trim() : WENT_WRONG;
  }
  const error = new ApiError(answer.status, sentence, data);
  if (answer.status === 409 && error.clientChanged) {
    for (const listener of clientChangedListeners) listener(sentence);
  }
  throw error;
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const put = (path, body) => request('PUT', path, body);

// The address of a page picture, naming the client in its query, since an
// image request cannot carry the header.
export function pictureUrl(documentId, page) {
  const query = clientId !== '' ? `?client=${encodeURIComponent(clientId)}` : '';
  return `/api/documents/${documentId}/pages/${page}${query}`;
}
