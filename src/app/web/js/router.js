// Hash routes (#/documents/12): "/" stays the one page the server themes,
// the back button works and a reload keeps the screen.
import { useState, useEffect } from './html.js';

export function parseHash(hash) {
  const path = (hash || '').replace(/^#\/?/, '');
  const segments = path.split('/').filter((s) => s !== '').map(decodeURIComponent);
  if (segments.length === 0) return { key: 'home', params: [] };
  return { key: segments[0], params: segments.slice(1) };
}

export function go(path) {
  const target = `#/${path.replace(/^#?\/?/, '')}`;
  if (location.hash !== target) location.hash = target;
}

export function useRoute() {
  const [route, setRoute] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const changed = () => setRoute(parseHash(location.hash));
    window.addEventListener('hashchange', changed);
    return () => window.removeEventListener('hashchange', changed);
  }, []);
  return route;
}
