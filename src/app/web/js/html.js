// The one place the pages take the rendering library from: htm's tagged
// templates bound to Preact, and the hooks the screens use.
import { h, render, Fragment, createContext } from '/vendor/preact.module.js';
import {
  useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useContext, useReducer,
} from '/vendor/hooks.module.js';
import htm from '/vendor/htm.module.js';

export const html = htm.bind(h);
export {
  h, render, Fragment, createContext,
  useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useContext, useReducer,
};
