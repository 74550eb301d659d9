// The window's start: draws the frame into the page.
import { html, render } from './html.js';
import { App } from './shell.js';

const root = document.getElementById('app');
// The page's "Opening" line goes before the frame is drawn: left in, it
// would show again under the foot of every long screen.
root.replaceChildren();
render(html`<${App} />`, root);
