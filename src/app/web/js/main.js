// The window's start: draws the frame into the page.
import { html, render } from './html.js';
import { App } from './shell.js';

render(html`<${App} />`, document.getElementById('app'));
