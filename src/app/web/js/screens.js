// Every screen of the window. The navigation rail shows them in RAIL's
// order (UI.md's), each once its entry is in SCREENS: a new screen adds one
// line there and its module under screens/.
//
// An entry: label (the rail's words and the page's title); load(), giving
// the screen's module; loadDetail(), optional, giving the module shown when
// the hash has further segments (#/documents/12: the screen gets them as
// `params`, ['12']; without loadDetail the screen itself gets them);
// badge(shell), optional, giving { text, label, tone } for the rail, or
// null.

export const RAIL = [
  ['home', 'documents', 'review', 'statements', 'exports'],
  ['checks', 'suppliers', 'payment-runs', 'audit'],
  ['inboxes', 'templates', 'settings'],
];

export const SCREENS = {
  home: { label: 'Home', load: () => import('./screens/home.js') },
  documents: {
    label: 'Documents',
    load: () => import('./screens/documents.js'),
    loadDetail: () => import('./screens/document.js'),
  },
  review: {
    label: 'Review',
    load: () => import('./screens/review.js'),
    badge: (shell) => (shell.review
      ? { text: String(shell.review), label: `${shell.review} waiting` } : null),
  },
  statements: {
    label: 'Statements',
    load: () => import('./screens/statements.js'),
    loadDetail: () => import('./screens/statement.js'),
  },
  categories: { label: 'Category rules', load: () => import('./screens/categories.js') },
  exports: { label: 'Exports', load: () => import('./screens/exports.js') },
  inboxes: { label: 'Inboxes and folders', load: () => import('./screens/inboxes.js') },
  templates: { label: 'Templates', load: () => import('./screens/templates.js') },
  settings: { label: 'Settings', load: () => import('./screens/settings.js') },
  checks: {
    label: 'Checks',
    load: () => import('./screens/checks.js'),
    loadDetail: () => import('./screens/check.js'),
    badge: (shell) => (shell.alerts && (shell.alerts.stop || shell.alerts.check)
      ? {
        text: `${shell.alerts.stop} · ${shell.alerts.check}`,
        label: `${shell.alerts.stop} Stop, ${shell.alerts.check} Check`,
        tone: shell.alerts.stop ? 'stop' : undefined,
      } : null),
  },
  suppliers: { label: 'Suppliers', load: () => import('./screens/suppliers.js') },
  'payment-runs': { label: 'Payment runs', load: () => import('./screens/payments.js') },
  audit: { label: 'Audit log', load: () => import('./screens/audit.js') },
};

// The screen the rail marks for a hash key (a document's page marks
// Documents).
export function screenFor(key) {
  return Object.prototype.hasOwnProperty.call(SCREENS, key) ? SCREENS[key] : null;
}
