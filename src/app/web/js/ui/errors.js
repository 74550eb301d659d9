// The error summary of a refused request: headed "There is a problem", it
// takes focus and links to the field it is about. The sentence is the
// server's, shown as it stands.
import { html, useEffect, useRef } from '../html.js';

// `error`: an ApiError (or anything with a sentence/message), or null.
// `field`: the id of the input the sentence is about, when there is one.
export function ErrorSummary({ error, field }) {
  const box = useRef(null);
  useEffect(() => {
    if (error && box.current) box.current.focus();
  }, [error]);
  if (!error) return null;
  const sentence = error.sentence || error.message || String(error);
  const goToField = (event) => {
    event.preventDefault();
    const target = field && document.getElementById(field);
    if (target) target.focus();
  };
  return html`
    <div class="error-summary" role="alert" tabindex="-1" ref=${box} aria-labelledby="error-summary-title">
      <h2 id="error-summary-title">There is a problem</h2>
      <ul>
        <li>${field
          ? html`<a href=${`#${field}`} onClick=${goToField}>${sentence}</a>`
          : sentence}</li>
      </ul>
    </div>`;
}

// The sentence beside the field it is about.
export function FieldError({ id, error }) {
  if (!error) return null;
  return html`<p class="field-error" id=${id}><span class="visually-hidden">Error: </span>${error.sentence || error.message}</p>`;
}
