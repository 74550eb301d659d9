// A modal question asked once before something hard to undo. Built on the
// native dialog element: Esc closes it and focus stays inside it.
import { html, useEffect, useRef } from '../html.js';

// A ref for a <dialog> element that is shown as a modal while `open`.
export function useModal(open) {
  const box = useRef(null);
  useEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return box;
}

// open: whether it shows; title: the question; children: what will happen;
// confirm: the button's words; onConfirm / onCancel: the answers.
export function ConfirmDialog({
  open, title, children, confirm = 'Continue', cancel = 'Cancel', danger = false,
  onConfirm, onCancel,
}) {
  const box = useModal(open);
  const cancelled = (event) => {
    event.preventDefault();
    if (onCancel) onCancel();
  };
  return html`
    <dialog ref=${box} class="dialog" aria-labelledby="dialog-title" onCancel=${cancelled}>
      <h2 id="dialog-title">${title}</h2>
      <div class="dialog-body">${children}</div>
      <div class="button-row">
        <button type="button" class=${danger ? 'button danger' : 'button primary'}
          onClick=${() => onConfirm && onConfirm()}>${confirm}</button>
        ${cancel ? html`<button type="button" class="button secondary" onClick=${() => onCancel && onCancel()}>${cancel}</button>` : null}
      </div>
    </dialog>`;
}
