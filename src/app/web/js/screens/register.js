// What the register's screens share: the sign-in fields of an approver,
// today's day as the forms take it, and the parts of a masked set of bank
// details, so what differs between two sets can be said in words.
import { html } from '../html.js';

// Today in the computer's own time zone, as YYYY-MM-DD.
export function today() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// An approver's name and password. `form` holds the values under `name` and
// `password`; the password is never shown back.
export function SignInFields({ prefix, approvers, form, setForm, name, password, legend }) {
  const nameId = `${prefix}-${name}`;
  const passwordId = `${prefix}-${password}`;
  return html`<fieldset class="field sign-in">
    <legend>${legend}</legend>
    <div class="choices">
      <div class="field">
        <label for=${nameId}>Name</label>
        <select id=${nameId} value=${form[name]} onChange=${(e) => setForm({ ...form, [name]: e.currentTarget.value })}>
          <option value="">Choose a name</option>
          ${approvers.map((a) => html`<option key=${a} value=${a}>${a}</option>`)}
        </select>
      </div>
      <div class="field">
        <label for=${passwordId}>Password</label>
        <input id=${passwordId} type="password" autocomplete="off" value=${form[password]}
          onInput=${(e) => setForm({ ...form, [password]: e.currentTarget.value })} />
      </div>
    </div>
  </fieldset>`;
}

// "sort code 60-16-13, account ending 6819; IBAN GB ending 6819" into its
// parts by name.
export function partsOf(shown) {
  const parts = {};
  for (const piece of String(shown || '').split('; ')) {
    const uk = /^sort code (\S+), account ending (\S+)$/.exec(piece);
    if (uk) {
      parts.sort_code = uk[1];
      parts.account = uk[2];
    }
    const iban = /^IBAN (\S+) ending (\S+)$/.exec(piece);
    if (iban) parts.iban = `${iban[1]} ${iban[2]}`;
  }
  return parts;
}

const PART_WORDS = { sort_code: 'the sort code', account: 'the account number', iban: 'the IBAN' };

// What differs between a set and the closest of the trusted ones, in words,
// or empty text when one of them is the same.
export function differences(asked, trusted) {
  let best = null;
  for (const held of trusted) {
    const differing = Object.keys(PART_WORDS).filter((k) => asked[k] && held[k] && asked[k] !== held[k]);
    const missing = Object.keys(PART_WORDS).filter((k) => asked[k] && !held[k]);
    if (differing.length === 0 && missing.length === 0) return '';
    const score = differing.length * 2 + missing.length;
    if (!best || score < best.score) best = { score, differing, missing };
  }
  if (!best) return '';
  if (best.differing.length === 0) return 'Not among the details trusted for this supplier.';
  const words = best.differing.map((k) => PART_WORDS[k]);
  const list = words.length > 1 ? `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}` : words[0];
  const said = `${list.charAt(0).toUpperCase()}${list.slice(1)}`;
  return `${said} ${words.length > 1 ? 'differ' : 'differs'} from the details trusted for this supplier.`;
}
