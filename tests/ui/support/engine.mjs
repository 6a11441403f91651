// Loads the page's translation engine into a fresh Node context, as one page load would.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');

const TABLE_NAMES = ['EN', 'DE', 'FR', 'ES', 'NL'];

// tables: { EN: {...}, ... } to use instead of the page's own; storage: a getItem function.
export function loadEngine({ languages = ['it-IT'], storage, tables } = {}) {
  const context = vm.createContext({
    navigator: { languages, language: languages[0] },
    localStorage: { getItem: storage ?? (() => null) },
  });
  if (tables) {
    for (const name of TABLE_NAMES) context[name] = tables[name] ?? {};
  } else {
    for (const name of TABLE_NAMES) {
      vm.runInContext(readFileSync(path.join(uiDir, 'i18n', `${name.toLowerCase()}.js`), 'utf8'), context);
    }
  }
  vm.runInContext(readFileSync(path.join(uiDir, 'i18n.js'), 'utf8'), context);
  return vm.runInContext(
    `({ lang, LOCALE, ON, OFF, LANGS, PATTERNS, TRANSLATION, translate, tr, t, part, chooseLang,
        setAthletes: (on) => { athletes = on; } })`,
    context,
  );
}
