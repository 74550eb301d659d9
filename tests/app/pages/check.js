'use strict';
// Reports to the server what this engine let the page see and do, then
// goes to the other site, whose form posts back here.

const violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  violations.push(event.effectiveDirective || event.violatedDirective);
});

async function report() {
  const answer = await fetch('/api/report', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      cookie: document.cookie,
      inline_ran: window.inlineRan === true,
      violations: violations,
    }),
  });
  const next = await answer.json();
  location.href = next.next;
}

// Violation events come as tasks of their own: let them arrive first.
window.addEventListener('load', () => setTimeout(report, 300));
