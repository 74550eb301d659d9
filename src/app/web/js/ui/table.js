// Dense, calm tables: real headings that stay in view, sorting by any
// column, a filter box, and only the rows in view drawn once a list is
// long, so ten thousand rows stay quick.
import { html, useState, useMemo, useRef, useLayoutEffect, useEffect } from '../html.js';

// Lists longer than this draw only the rows in view.
export const WINDOW_FROM = 300;
const OVERSCAN = 12;
const COLLATOR = new Intl.Collator('en-GB', { numeric: true, sensitivity: 'base' });

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined || a === '') return 1;
  if (b === null || b === undefined || b === '') return -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return COLLATOR.compare(String(a), String(b));
}

function cellValue(column, row) {
  return column.value ? column.value(row) : row[column.key];
}

// columns: [{ key, label, value(row)?, render(row)?, numeric?, sortable?, wrap? }]
// wrap: the column's text (a file name, an address) may break anywhere
// rather than push the table wider than its box.
// rows: the rows, already narrowed by the screen's own choices.
// label: names the table for assistive technology (its caption).
// search(row): the text the filter box looks in (every column's value when
// not given). sort: { key, descending } to begin with.
export function DataTable({
  label, columns, rows, rowKey = (row) => row.id, search, sort, empty = 'Nothing to show.',
  filter = true, tall = false, rowClass,
}) {
  const [order, setOrder] = useState(sort || null);
  const [needle, setNeedle] = useState('');
  const scroller = useRef(null);
  const [view, setView] = useState({ top: 0, height: 600, rowHeight: 36 });

  const haystack = useMemo(() => {
    const text = search || ((row) => columns.map((c) => cellValue(c, row)).join(' '));
    return rows.map((row) => String(text(row)).toLowerCase());
  }, [rows, columns, search]);

  const shown = useMemo(() => {
    const word = needle.trim().toLowerCase();
    let list = rows.map((row, i) => i);
    if (word) list = list.filter((i) => haystack[i].includes(word));
    if (order) {
      const column = columns.find((c) => c.key === order.key);
      if (column) {
        const values = rows.map((row) => cellValue(column, row));
        list.sort((a, b) => {
          const c = compare(values[a], values[b]);
          return order.descending ? -c : c;
        });
      }
    }
    return list.map((i) => rows[i]);
  }, [rows, haystack, needle, order, columns]);

  const windowed = shown.length > WINDOW_FROM;

  useLayoutEffect(() => {
    const box = scroller.current;
    if (!windowed || !box) return;
    const row = box.querySelector('tbody tr:not(.spacer)');
    const rowHeight = row ? row.getBoundingClientRect().height || 36 : 36;
    setView((v) => (v.rowHeight === rowHeight && v.height === box.clientHeight
      ? v : { ...v, rowHeight, height: box.clientHeight || 600 }));
  }, [windowed, shown]);

  useEffect(() => {
    const box = scroller.current;
    if (!windowed || !box) return undefined;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setView((v) => ({ ...v, top: box.scrollTop, height: box.clientHeight || v.height }));
      });
    };
    box.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      box.removeEventListener('scroll', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [windowed]);

  let first = 0;
  let last = shown.length;
  if (windowed) {
    first = Math.max(0, Math.floor(view.top / view.rowHeight) - OVERSCAN);
    last = Math.min(shown.length, Math.ceil((view.top + view.height) / view.rowHeight) + OVERSCAN);
  }

  const sortBy = (key) => {
    setOrder((o) => (o && o.key === key ? { key, descending: !o.descending } : { key, descending: false }));
  };

  const heading = (column) => {
    const sortable = column.sortable !== false;
    const active = order && order.key === column.key;
    const ariaSort = active ? (order.descending ? 'descending' : 'ascending') : undefined;
    const cls = column.numeric ? 'num' : undefined;
    if (!sortable) return html`<th scope="col" class=${cls}>${column.label}</th>`;
    return html`
      <th scope="col" class=${cls} aria-sort=${ariaSort}>
        <button type="button" class="sort" onClick=${() => sortBy(column.key)}>
          ${column.label}<span class="sort-mark" aria-hidden="true">${active ? (order.descending ? '▼' : '▲') : '↕'}</span>
        </button>
      </th>`;
  };

  const filterId = useMemo(() => `filter-${Math.random().toString(36).slice(2, 9)}`, []);
  const cols = columns.length;
  return html`
    <div class="data-table-block">
      ${filter ? html`
        <div class="table-tools">
          <label for=${filterId}>Filter</label>
          <input id=${filterId} type="search" class="filter-box" value=${needle}
            onInput=${(e) => setNeedle(e.currentTarget.value)} autocomplete="off" />
          <span class="table-count" aria-live="polite">${shown.length === rows.length
            ? `${rows.length} ${rows.length === 1 ? 'row' : 'rows'}`
            : `${shown.length} of ${rows.length} rows`}</span>
        </div>` : null}
      <div class=${tall || windowed ? 'table-scroll tall' : 'table-scroll'} ref=${scroller}
        tabindex="0" role="region" aria-label=${label}>
        <table class="data-table" aria-rowcount=${windowed ? shown.length + 1 : undefined}>
          <caption class="visually-hidden">${label}</caption>
          <thead><tr aria-rowindex=${windowed ? 1 : undefined}>${columns.map(heading)}</tr></thead>
          <tbody>
            ${shown.length === 0 ? html`<tr><td colspan=${cols} class="empty">${empty}</td></tr>` : null}
            ${windowed && first > 0 ? html`<tr class="spacer" aria-hidden="true"><td colspan=${cols} style=${{ height: `${first * view.rowHeight}px` }}></td></tr>` : null}
            ${shown.slice(first, last).map((row, i) => html`
              <tr key=${rowKey(row)} class=${rowClass ? rowClass(row) : undefined}
                aria-rowindex=${windowed ? first + i + 2 : undefined}>
                ${columns.map((c) => html`<td class=${c.numeric ? 'num' : c.wrap ? 'wrap' : undefined}>${c.render ? c.render(row) : cellValue(c, row)}</td>`)}
              </tr>`)}
            ${windowed && last < shown.length ? html`<tr class="spacer" aria-hidden="true"><td colspan=${cols} style=${{ height: `${(shown.length - last) * view.rowHeight}px` }}></td></tr>` : null}
          </tbody>
        </table>
      </div>
    </div>`;
}
