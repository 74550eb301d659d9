// Every screen of the window. The navigation rail shows them in RAIL's
// order (UI.md's), each once its entry is in SCREENS: a new screen adds one
// line there and its module under screens/.
//
// An entry: label (the rail's words and the page's title); load(params),
// giving the screen's module (params are the hash's further segments, as
// in #/documents/12); badge(shell), optional, giving { text, label } for
// the rail, or null.

export const RAIL = [
  ['home', 'documents', 'review', 'statements', 'exports'],
  ['checks', 'suppliers', 'payment-runs', 'audit'],
  ['inboxes', 'templates', 'settings'],
];

export const SCREENS = {
  home: { label: 'Home', load: () => import('./screens/home.js') },
  documents: {
    label: 'Documents',
    load: (params) => (params.length ? import('./screens/document.js') : import('./screens/documents.js')),
  },
  review: {
    label: 'Review',
    load: () => import('./screens/review.js'),
    badge: (shell) => (shell.review
      ? { text: String(shell.review), label: `${shell.review} waiting` } : null),
  },
};

// The screen the rail marks for a hash key (a document's page marks
// Documents).
export function screenFor(key) {
  return Object.prototype.hasOwnProperty.call(SCREENS, key) ? SCREENS[key] : null;
}
