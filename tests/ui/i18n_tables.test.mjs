// The page's translation tables, checked against the translation engine that uses them and
// against the sentences the server really sends.
//
// Run: node --test tests/ui/i18n_tables.test.mjs

import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CODES = ['en', 'de', 'fr', 'es', 'nl'];
const LANGUAGES = ['it', ...CODES];
const QUOTE_KEY = '«{0}»';

const read = (file) => readFileSync(path.join(ROOT, file), 'utf8');

// One page per language, as the browser would load it: the five tables, then the engine,
// which takes its language from the system's when nothing is stored.
function loadPage(lang) {
  const context = vm.createContext({ navigator: { languages: [lang] } });
  for (const file of [...CODES.map((code) => `ui/i18n/${code}.js`), 'ui/i18n.js']) {
    vm.runInContext(read(file), context, { filename: file });
  }
  const page = vm.runInContext(
    `({ lang, tr, t, PATTERNS, PROGRAM_ENDS,
        tables: { en: EN, de: DE, fr: FR, es: ES, nl: NL },
        setAthletes(on) { athletes = on; } })`,
    context,
  );
  assert.equal(page.lang, lang);
  return page;
}

const PAGES = Object.fromEntries(LANGUAGES.map((lang) => [lang, loadPage(lang)]));
const TABLES = PAGES.it.tables;
const KEYS = Array.from(Object.keys(TABLES.en));
const PATTERNS = PAGES.it.PATTERNS;
const PROGRAM_ENDS = PAGES.it.PROGRAM_ENDS;

// The translations of page texts with the athlete wording off and on.
function shown(lang, text, athletes) {
  const page = PAGES[lang];
  page.setAthletes(athletes);
  try {
    return page.tr(text);
  } finally {
    page.setAthletes(false);
  }
}

function entries(code) {
  return Array.from(Object.entries(TABLES[code]));
}

test('every table holds the same keys in the same order, Spanish without the quoting key', () => {
  assert.equal(KEYS.length, 578);
  for (const code of CODES) {
    const keys = Array.from(Object.keys(TABLES[code]));
    const expected = code === 'es' ? KEYS.filter((key) => key !== QUOTE_KEY) : KEYS;
    assert.deepEqual(keys, expected, `${code}: keys or their order differ from the English table`);
  }
  assert.ok(!Object.hasOwn(TABLES.es, QUOTE_KEY));
  assert.equal(PAGES.es.t(QUOTE_KEY, 'Monza'), '«Monza»');
  assert.equal(PAGES.de.t(QUOTE_KEY, 'Monza'), '„Monza“');
});

test('the rows fixed by the server and page contract keep their exact wording', () => {
  const rows = [
    ['Vireta: torna agli eventi', 'Vireta: back to events', 'Vireta: zurück zu den Veranstaltungen', 'Vireta : retour aux événements', 'Vireta: volver a los eventos', 'Vireta: terug naar de evenementen'],
    ['{0} di {1} foto', '{0} of {1} {1|photo|photos}', '{0} von {1} {1|Foto|Fotos}', '{0} sur {1} {1|photo|photos}', '{0} de {1} {1|foto|fotos}', "{0} van {1} {1|foto|foto's}"],
    ['{0} piloti', '{0} {0|rider|riders}', '{0} {0|Fahrer|Fahrer}', '{0} {0|pilote|pilotes}', '{0} {0|piloto|pilotos}', '{0} {0|coureur|coureurs}'],
    [QUOTE_KEY, '“{0}”', '„{0}“', '« {0} »', undefined, '“{0}”'],
    ['{0} in corso…', '{0} in progress…', '{0} läuft…', '{0} en cours…', '{0} en curso…', 'Bezig: {0}…'],
    ['s a foto', 's per photo', 's pro Foto', 's par photo', 's por foto', 's per foto'],
    [
      'Lettura {0} finita: {1} confermate, {2} da verificare, {3} senza numero',
      'Reading {0} finished: {1} confirmed, {2} to verify, {3} with no number',
      'Lesen beendet ({0}): {1} bestätigt, {2} zu überprüfen, {3} ohne Nummer',
      'Lecture {0} terminée : {1} confirmées, {2} à vérifier, {3} sans numéro',
      'Lectura {0} terminada: {1} confirmadas, {2} por verificar, {3} sin número',
      'Nummers {0} gelezen: {1} bevestigd, {2} te verifiëren, {3} zonder nummer',
    ],
    [
      'Tasti: 1-9 sceglie un numero · Backspace: nessuno di questi · Spazio o → : salta',
      'Keys: 1-9 pick a number · Backspace: none of these · Space or → : skip',
      'Tasten: 1-9 wählt eine Nummer · Rücktaste: keine davon · Leertaste oder → : überspringen',
      'Touches : 1-9 choisir un numéro · Backspace : aucun de ceux-ci · Espace ou → : passer',
      'Teclas: 1-9 elige un número · Backspace: ninguno de estos · Espacio o → : saltar',
      'Toetsen: 1-9 kiest een nummer · Backspace: geen van deze · Spatie of → : overslaan',
    ],
    [
      'Una lettura dei numeri è già in corso. Aspetta che finisca.',
      'A number reading is already in progress. Wait for it to finish.',
      'Es läuft bereits ein Lesen der Nummern. Warten Sie, bis es fertig ist.',
      "Une lecture des numéros est déjà en cours. Attendez qu'elle se termine.",
      'Ya hay una lectura de números en curso. Espera a que termine.',
      'Er worden al nummers gelezen. Wacht tot dat klaar is.',
    ],
    ['Sì', 'Yes', 'Ja', 'Oui', 'Sí', 'Ja'],
    [
      'Con Internet le foto si leggono già online. Qui rileggi quelle lette senza connessione e rimaste in dubbio: parte una copia JPEG ridotta, mai il RAW.',
      'With Internet, photos are already read online. Here you re-read the ones read without a connection that stayed in doubt: a reduced JPEG copy is sent, never the RAW.',
      'Mit Internet werden die Fotos bereits online gelesen. Hier lesen Sie die ohne Verbindung gelesenen und unsicher gebliebenen neu: Gesendet wird eine verkleinerte JPEG-Kopie, nie das RAW.',
      'Avec Internet, les photos sont déjà lues en ligne. Ici, vous relisez celles qui ont été lues sans connexion et sont restées incertaines : une copie JPEG réduite est envoyée, jamais le RAW.',
      'Con internet, las fotos ya se leen online. Aquí vuelves a leer las que se leyeron sin conexión y quedaron en duda: se envía una copia JPEG reducida, nunca el RAW.',
      "Met internet worden foto's al online gelezen. Hier lees je de foto's opnieuw die zonder verbinding zijn gelezen en onzeker zijn gebleven: er gaat een verkleinde JPEG-kopie weg, nooit de RAW.",
    ],
    ['Inserisci il PIN del fotografo.', "Enter the photographer's PIN.", 'Geben Sie die PIN des Fotografen ein.', 'Saisissez le PIN du photographe.', 'Introduce el PIN del fotógrafo.', 'Voer de pincode van de fotograaf in.'],
  ];
  for (const [key, ...values] of rows) {
    CODES.forEach((code, i) => assert.equal(TABLES[code][key], values[i], `${code} ${key}`));
  }
});

const PLACEHOLDER = /\{(\d+)\}/g;
const CHOICE = /\{(\d+)\|([^|}]*)\|([^|}]*)\}/g;
const TAG = /<\/?[a-z]+>/g;
const SYMBOLS = ['←', '→', '✨', '✓', '✕', '▾', '＋', '#', '·', '…', '€'];

const indices = (text, expression) => [...new Set(Array.from(text.matchAll(expression), (m) => m[1]))].sort();
const count = (text, symbol) => text.split(symbol).length - 1;

test('a value keeps its key placeholders, markup and symbols, and its choices are well formed', () => {
  for (const code of CODES) {
    for (const [key, value] of entries(code)) {
      const where = `${code} ${JSON.stringify(key)}`;
      assert.ok(value.length > 0, `${where}: empty value`);
      assert.deepEqual(indices(value, PLACEHOLDER), indices(key, PLACEHOLDER), `${where}: placeholders`);
      for (const [, n, one, many] of value.matchAll(CHOICE)) {
        assert.ok(indices(key, PLACEHOLDER).includes(n), `${where}: a choice on {${n}}, which the key lacks`);
        assert.ok(one.trim() && many.trim(), `${where}: a choice with an empty word`);
      }
      const rest = value.replace(CHOICE, '').replace(PLACEHOLDER, '');
      assert.ok(!/[{}|]/.test(rest), `${where}: a brace or bar outside a placeholder or choice`);
      assert.deepEqual(value.match(TAG) ?? [], key.match(TAG) ?? [], `${where}: markup`);
      for (const symbol of SYMBOLS) {
        assert.equal(count(value, symbol), count(key, symbol), `${where}: count of ${symbol}`);
      }
      assert.equal(value.trim() === value, key.trim() === key, `${where}: surrounding white space`);
      if (/^[.,:;]/.test(key)) assert.equal(value[0], key[0], `${where}: leading punctuation`);
    }
  }
});

test('quotation marks follow each language', () => {
  const marks = { en: ['“', '”'], de: ['„', '“'], fr: ['« ', ' »'], es: ['«', '»'], nl: ['“', '”'] };
  for (const code of CODES) {
    const [open, close] = marks[code];
    for (const [key, value] of entries(code)) {
      const where = `${code} ${JSON.stringify(key)}`;
      // A value may quote more than its key (a label it names), never less.
      assert.ok(count(value, open) >= count(key, '«'), `${where}: opening quotes`);
      assert.ok(count(value, close) >= count(key, '»'), `${where}: closing quotes`);
      if (code !== 'fr' && code !== 'es') assert.ok(!/[«»]/.test(value), `${where}: Italian guillemets`);
    }
  }
});

test('a translated text translates to itself, with the athlete wording off and on', () => {
  for (const lang of LANGUAGES) {
    for (const athletes of [false, true]) {
      for (const key of KEYS) {
        const once = shown(lang, key, athletes);
        const where = `${lang} athletes=${athletes} ${JSON.stringify(key)} -> ${JSON.stringify(once)}`;
        const table = TABLES[lang];
        if (table) {
          if (Object.hasOwn(table, once)) assert.equal(table[once], once, `${where}: the value is another key`);
          for (const [expression] of PATTERNS) assert.ok(!expression.test(once), `${where}: matches ${expression}`);
        }
        assert.equal(shown(lang, once, athletes), once, `${where}: a second pass changes it`);
      }
    }
  }
});

// The athlete wording must reach every rider word and leave grammatical text behind.
const RIDER_WORD = {
  it: /\b[Pp]ilot[ai]\b/,
  en: /\b[Rr]iders?(?!_)\b/,
  de: /Fahrer/,
  fr: /\b[Pp]ilotes?\b/,
  es: /\b[Pp]ilotos?\b/,
  nl: /[Cc]oureur/,
};
const BROKEN_ATHLETE = {
  it: /\b(?:[Ii]l|[Ii]|[Dd]el|[Dd]ei|[Aa]i) atlet/,
  en: /\b[Aa] athlete/,
  // A bare singular is right only before a number or as the singular word of a choice.
  de: /\b(?:[Dd]er|[Ee]in|[Kk]ein|[Jj]eder) Athleten\b|\bAthlet\b(?! #|\|)/,
  fr: /\b(?:[Aa]u|[Cc]e|[Dd]e|[Dd]u|[Ll]e|[Ll]a|[Uu]ne) athlète|\bLe athlète/,
  es: /\b(?:[Ll]a|[Uu]na) deportista/,
  nl: /[Ss]porterss/,
};

test('the athlete wording replaces every rider word and keeps the grammar', () => {
  for (const lang of LANGUAGES) {
    for (const key of KEYS) {
      const swapped = shown(lang, key, true);
      const where = `${lang} ${JSON.stringify(swapped)}`;
      assert.ok(!RIDER_WORD[lang].test(swapped), `${where}: a rider word is left`);
      assert.ok(!BROKEN_ATHLETE[lang].test(swapped), `${where}: broken athlete wording`);
    }
  }
});

test('the athlete wording works inside sentences and plural choices', () => {
  const cases = [
    ['de', '{0} piloti', [1], '1 Fahrer', '1 Athlet'],
    ['de', '{0} piloti', [2], '2 Fahrer', '2 Athleten'],
    ['de', 'Nome del pilota #{0}', [7], 'Name von Fahrer #7', 'Name von Athlet #7'],
    ['de', 'Galleria pilota', [], 'Fahrergalerie', 'Athletengalerie'],
    ['de', 'Le foto raggruppate per numero di gara. Aggiungi il nome del pilota se vuoi: comparirà accanto al numero.', [],
      'Die Fotos nach Startnummer gruppiert. Fügen Sie auf Wunsch den Namen des Fahrers hinzu: Er erscheint neben der Nummer.',
      'Die Fotos nach Startnummer gruppiert. Fügen Sie auf Wunsch den Namen des Athleten hinzu: Er erscheint neben der Nummer.'],
    ['en', '{0} piloti', [1], '1 rider', '1 athlete'],
    ['en', 'Nome del pilota #{0}', [7], 'Name of rider #7', 'Name of athlete #7'],
    ['fr', 'Nome del pilota #{0}', [7], 'Nom du pilote #7', "Nom de l'athlète #7"],
    ['fr', 'È il pilota #{0}?', [7], 'Est-ce le pilote #7 ?', "Est-ce l'athlète #7 ?"],
    ['fr', 'Mostra ai piloti ▾', [], 'Montrer aux pilotes ▾', 'Montrer aux athlètes ▾'],
    ['es', '{0} piloti', [3], '3 pilotos', '3 deportistas'],
    ['nl', 'Galleria pilota', [], 'Coureursgalerij', 'Sportersgalerij'],
    ['it', 'Nome del pilota #{0}', [7], 'Nome del pilota #7', "Nome dell'atleta #7"],
  ];
  for (const [lang, key, args, riders, athletes] of cases) {
    const page = PAGES[lang];
    assert.equal(page.t(key, ...args), riders, `${lang} ${key}`);
    page.setAthletes(true);
    try {
      assert.equal(page.t(key, ...args), athletes, `${lang} ${key} (athletes)`);
    } finally {
      page.setAthletes(false);
    }
  }
});

// Texts whose count is always one or always more than one, so no choice is needed.
const FIXED_COUNT = new Set([
  '1 foto con persone trovata.',
  '{0} foto con persone trovate.',
  '{0} foto importata in «{1}»',
  '{0} foto importate in «{1}»',
  'Rilettura online: {0} foto riletta',
  'Rilettura online: {0} foto rilette',
  '{0} foto aspetta che tu confermi il numero: finché non lo fai non sono nella galleria.',
  '{0} foto aspettano che tu confermi il numero: finché non lo fai non sono nella galleria.',
  '1 foto letta su questo computer è rimasta in dubbio',
  '{0} foto lette su questo computer sono rimaste in dubbio',
  'Leggi le {0} foto nuove',
]);

test('a count of photos, files or riders chooses singular or plural by its own argument', () => {
  const en = PAGES.en;
  assert.equal(en.t('{0} di {1} foto', 1, 1), '1 of 1 photo');
  assert.equal(en.t('{0} di {1} foto', 3, 12), '3 of 12 photos');
  assert.equal(en.t('{0} di {1} foto', 3, 1), '3 of 1 photo');
  assert.equal(PAGES.de.t('{0} foto', 1), '1 Foto');
  assert.equal(PAGES.nl.t('{0} foto', 2), "2 foto's");
  assert.equal(PAGES.fr.t('{0} foto migliorate.', 1), '1 photo améliorée.');
  assert.equal(PAGES.fr.t('{0} foto migliorate.', 4), '4 photos améliorées.');
  for (const key of KEYS) {
    if (FIXED_COUNT.has(key)) continue;
    for (const n of key.matchAll(/\{(\d+)\}(?: \S+)? (?:foto|file|piloti)\b/g)) {
      assert.ok(TABLES.en[key].includes(`{${n[1]}|`), `en ${JSON.stringify(key)}: no plural choice on {${n[1]}}`);
    }
    const fixedNoun = /\{\d+\}(?: [^{ ]+)? (?:photo|file|rider)s?\b/;
    assert.ok(!fixedNoun.test(TABLES.en[key]), `en ${JSON.stringify(key)}: a fixed noun after a count`);
  }
});

// Every sentence of the server that the page translates by its whole text.
const SERVER_KEYS = [
  "richiesta rifiutata: ricarica la pagina",
  "Richiesta non valida.",
  "Richiesta troppo grande.",
  "Errore interno: riprova.",
  "errore interno",
  "non trovato",
  "Impostazioni non valide.",
  "Galleria pilota attiva. Serve il PIN del fotografo.",
  "Evento non trovato.",
  "Foto non trovata.",
  "File o cartella non trovati. Controlla il percorso.",
  "Il programma non ha il permesso di leggere questa cartella.",
  "Scrivi il nome dell'evento.",
  "Il file non è più in quella cartella.",
  "Scegli o crea un evento.",
  "Scrivi il percorso della cartella.",
  "Nessun file da importare.",
  "Finder non ha mostrato il file.",
  "Scegli la cartella dove esportare.",
  "Una lettura dei numeri è già in corso. Aspetta che finisca.",
  "Un controllo della qualità è già in corso. Aspetta che finisca.",
  "La ricerca delle persone è in corso. Aspetta che finisca.",
  "Il download del lettore dei numeri è in corso. Aspetta che finisca.",
  "La prova di velocità è in corso. Aspetta che finisca.",
  "Una verifica online è già in corso. Aspetta che finisca.",
  "Un'esportazione è già in corso. Aspetta che finisca.",
  "La scrittura delle parole chiave è già in corso. Aspetta che finisca.",
  "Un import è già in corso. Aspetta che finisca.",
  "Il lavoro si è interrotto.",
  "Quel numero non è tra i candidati di questa foto.",
  "Questa foto non ha candidati da scartare.",
  "Questa foto non ha quel numero confermato.",
  "Il file è vuoto.",
  "Manca la colonna del numero (numero, pettorale, number, bib, #).",
  "Servono nome, squadra o classe oltre al numero.",
  "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.",
  "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato.",
  "Tesseract non ha risposto. Nessun numero è stato assegnato.",
  "La risposta del modello non è JSON. Nessun numero è stato assegnato.",
  "Il lettore dei numeri non ha risposto in tempo.",
  "Il lettore dei numeri non è partito.",
  "Preparazione della foto interrotta.",
  "Il file scaricato non è integro ed è stato scartato. Riprova il download.",
  "Nessun JPEG da mandare. Il RAW non viene caricato.",
  "Nessun JPEG o anteprima da leggere. Il file RAW non viene decodificato né inviato.",
  "Errore nell'immagine: nessuna anteprima JPEG nel file RAW",
  "Il servizio online ha rifiutato la richiesta.",
  "Il modello dei volti scaricato non è integro ed è stato scartato.",
  "Persona non trovata.",
  "Si possono unire solo due persone diverse dello stesso evento.",
  "La galleria pilota è già attiva.",
  "Il PIN deve avere da 4 a 8 cifre.",
  "Troppi tentativi. Riprova fra un minuto.",
  "PIN sbagliato.",
  "La galleria per i telefoni non è attiva.",
  "Link non valido.",
  "Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova.",
  "Scrivi cosa è successo.",
  "Serve un'email valida per risponderti.",
  "Il modulo di assistenza non è disponibile: riprova più tardi.",
  "Troppi messaggi in un'ora: riprova più tardi.",
  "Messaggio non inviato: riprova più tardi.",
  "Vivace",
  "Pista",
  "Caldo",
  "Freddo",
  "Bianco e nero",
  "mossa o sfocata",
  "troppo scura",
  "bruciata"

];

// C++ string literals of the server sources, adjacent literals joined, and the JSON texts
// written inside raw strings. The programs under src/bin (the shell with its own menu words)
// send nothing to the page.
function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (full === path.join(ROOT, 'src', 'bin')) return [];
    if (statSync(full).isDirectory()) return sourceFiles(full);
    return /\.(?:cpp|h)$/.test(name) ? [full] : [];
  });
}

function unescape(text) {
  return text.replace(/\\(.)/g, (_, c) => ({ n: '\n', t: '\t', r: '\r' })[c] ?? c);
}

function literalsOf(code) {
  const found = [];
  let pending = null;
  const flush = () => {
    if (pending !== null) found.push(pending);
    pending = null;
  };
  // The index just after the text that ends a token, or the end of the file.
  const after = (text, from) => {
    const at = code.indexOf(text, from);
    return at === -1 ? code.length : at + text.length;
  };
  let i = 0;
  while (i < code.length) {
    if (code.startsWith('//', i)) {
      i = after('\n', i);
    } else if (code.startsWith('/*', i)) {
      i = after('*/', i + 2);
    } else if (code.startsWith('R"', i) && !/\w/.test(code[i - 1] ?? '')) {
      flush();
      const open = code.indexOf('(', i);
      const close = `)${code.slice(i + 2, open)}"`;
      const end = after(close, open);
      const body = code.slice(open + 1, end - close.length);
      found.push(body);
      for (const m of body.matchAll(/"((?:[^"\\]|\\.)*)"/g)) found.push(unescape(m[1]));
      i = end;
    } else if (code[i] === '"') {
      let j = i + 1;
      while (j < code.length && code[j] !== '"') j += code[j] === '\\' ? 2 : 1;
      pending = (pending ?? '') + unescape(code.slice(i + 1, j));
      i = j + 1;
    } else if (code[i] === "'" && !/[0-9a-fA-F]/.test(code[i - 1] ?? '')) {
      // A character literal; a quote after a digit separates digits.
      flush();
      i = after("'", i + (code[i + 1] === '\\' ? 3 : 2));
    } else {
      if (!/\s/.test(code[i])) flush();
      i += 1;
    }
  }
  flush();
  return found;
}

const LITERALS = [
  ...new Set(sourceFiles(path.join(ROOT, 'src')).flatMap((file) => literalsOf(readFileSync(file, 'utf8')))),
];

// The literal pieces of a pattern: its text outside every group.
function fragments(expression) {
  const source = expression.source.replace(/^\^/, '').replace(/\$$/, '');
  const pieces = [''];
  let depth = 0;
  for (let i = 0; i < source.length; i += 1) {
    const c = source[i];
    if (c === '\\') {
      if (depth === 0) pieces[pieces.length - 1] += source[i + 1];
      i += 1;
    } else if (c === '[') {
      i = source.indexOf(']', i);
    } else if (c === '(') {
      if (depth === 0) pieces.push('');
      depth += 1;
    } else if (c === ')') {
      depth -= 1;
      if (depth === 0 && '?*+'.includes(source[i + 1])) i += 1;
    } else if (depth === 0) {
      pieces[pieces.length - 1] += c;
    }
  }
  return pieces.filter((piece) => piece.length >= 3);
}

// A piece is in the code inside one literal, or as two whole literals that the code joins at
// run time (a path, then ": " and the reason).
const inCode = (piece) =>
  LITERALS.some((literal) => literal.includes(piece)) ||
  LITERALS.some(
    (head) => piece.startsWith(head) && head.length < piece.length && LITERALS.includes(piece.slice(head.length)),
  );

// A key is sent when a literal is the whole sentence, or when it is a pattern's sentence
// whose fixed pieces and captured parts all come from the code.
function sentByCode(text) {
  if (LITERALS.includes(text)) return true;
  for (const [expression] of PATTERNS) {
    const match = expression.exec(text);
    if (match && fragments(expression).every(inCode)) {
      return match.slice(1).every((part) => part === undefined || LITERALS.includes(part) || sentByCode(part));
    }
  }
  return false;
}

function distance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const next = [i];
    for (let j = 1; j <= b.length; j += 1) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

// A sentence pieced together ends in white space; only whole sentences long enough to tell
// apart can be near misses.
function nearMiss(key) {
  if (key.length < 12) return undefined;
  return LITERALS.find(
    (literal) =>
      literal !== key &&
      !/\s$/.test(literal) &&
      Math.abs(literal.length - key.length) <= 2 &&
      (literal.toLowerCase() === key.toLowerCase() || distance(literal, key) <= 2),
  );
}

// Entries (sentences, or patterns as written) the server never sends, each with the text the code
// sends in its place.
const SENT_INSTEAD = new Map([
  [
    'Nessun JPEG o anteprima da leggere. Il file RAW non viene decodificato né inviato.',
    {
      instead: 'Nessun JPEG o RAW leggibile per questa foto.',
      why: 'a RAW file without a usable preview is developed for the readers; a photo with nothing to read fails with',
    },
  ],
  [
    "Errore nell'immagine: nessuna anteprima JPEG nel file RAW",
    {
      instead: 'RAW non leggibile e senza anteprima JPEG usabile',
      why: 'a RAW file that can be neither previewed nor developed is an image error reading',
    },
  ],
  [
    String(/^Esplora risorse non si è aperto: (.*)$/),
    {
      instead: 'Finder non si è aperto: ',
      why: 'the server reveals files only through the desktop file manager; one that does not start gives',
    },
  ],
]);

// Skips an entry the code replaces, naming what it sends: that text must be in the code.
function skipSentInstead(sub, key) {
  const { instead, why } = SENT_INSTEAD.get(key);
  assert.ok(inCode(instead), `the code no longer sends ${JSON.stringify(instead)}`);
  sub.skip(`${why} ${JSON.stringify(instead)}`);
}

test('every server sentence with an entry is one the server sends, byte for byte', async (t) => {
  assert.equal(SERVER_KEYS.length, 70);
  for (const key of SERVER_KEYS) {
    assert.ok(Object.hasOwn(TABLES.en, key), `${JSON.stringify(key)} has no entry`);
    await t.test(key, (sub) => {
      if (sentByCode(key)) return;
      const near = nearMiss(key);
      assert.equal(near, undefined, `the code sends ${JSON.stringify(near)} instead`);
      if (SENT_INSTEAD.has(key)) return skipSentInstead(sub, key);
      assert.fail(`no code sends ${JSON.stringify(key)}, and it is not one of the entries sent instead`);
    });
  }
});

test('every server pattern matches the sentences the code builds', async (t) => {
  for (const [expression] of [...PATTERNS, ...PROGRAM_ENDS]) {
    await t.test(String(expression), (sub) => {
      const pieces = fragments(expression);
      const present = pieces.filter(inCode);
      if (present.length === 0 && SENT_INSTEAD.has(String(expression))) return skipSentInstead(sub, String(expression));
      assert.deepEqual(present, pieces, 'the code builds only part of the sentence');
    });
  }
  // The sentences the message table builds, written out as the server writes them.
  const built = [
    ['«12345» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.', '“12345” is not a race number: 1 to 4 digits, with at most one letter.'],
    ['«I-ABCDEFG» non è una marca né un numero di gara: fino a 7 lettere o cifre.', '“I-ABCDEFG” is not a registration or a race number: up to 7 letters or digits.'],
    ['Errore di lettura: Foto non trovata.', 'Read error: Photo not found.'],
    ['Manca il campo asset_id.', 'The field asset_id is missing.'],
    ['errore interno: std::bad_alloc', 'internal error: std::bad_alloc'],
    [
      'Il computer non ha potuto continuare il lavoro: Resource temporarily unavailable',
      'The computer could not go on with the work: Resource temporarily unavailable',
    ],
  ];
  for (const [italian, english] of built) assert.equal(PAGES.en.tr(italian), english);
});

// The OCR program's failures as the code writes them: Vireta's sentence, then, after a run that
// did not read, the program's own words and how the program ended (its exit status or signal).
const PROGRAM_FAILURES = [
  [
    'Tesseract è stato fermato dal segnale SIGKILL.',
    'Tesseract was stopped by the signal SIGKILL.',
    'Tesseract wurde durch das Signal SIGKILL beendet.',
    'Tesseract a été arrêté par le signal SIGKILL.',
    'Tesseract ha sido detenido por la señal SIGKILL.',
    'Tesseract is gestopt door het signaal SIGKILL.',
  ],
  // A signal without a name is its number.
  [
    'Tesseract è stato fermato dal segnale 34.',
    'Tesseract was stopped by the signal 34.',
    'Tesseract wurde durch das Signal 34 beendet.',
    'Tesseract a été arrêté par le signal 34.',
    'Tesseract ha sido detenido por la señal 34.',
    'Tesseract is gestopt door het signaal 34.',
  ],
  [
    'Tesseract non ha finito entro 120 s.',
    'Tesseract did not finish within 120 s.',
    'Tesseract ist nicht innerhalb von 120 s fertig geworden.',
    "Tesseract n'a pas terminé en 120 s.",
    'Tesseract no ha terminado en 120 s.',
    'Tesseract is niet binnen 120 s klaar geworden.',
  ],
  // A limit shortened below a second, written with the language's decimal sign.
  [
    'Tesseract non ha finito entro 0.5 s.',
    'Tesseract did not finish within 0.5 s.',
    'Tesseract ist nicht innerhalb von 0,5 s fertig geworden.',
    "Tesseract n'a pas terminé en 0,5 s.",
    'Tesseract no ha terminado en 0,5 s.',
    'Tesseract is niet binnen 0,5 s klaar geworden.',
  ],
  [
    'Tesseract ha superato 60 s di calcolo.',
    'Tesseract used more than 60 s of processor time.',
    'Tesseract hat mehr als 60 s Rechenzeit gebraucht.',
    'Tesseract a dépassé 60 s de temps de calcul.',
    'Tesseract ha superado 60 s de tiempo de cálculo.',
    'Tesseract heeft meer dan 60 s rekentijd gebruikt.',
  ],
  [
    "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Error opening data file /x/ita.traineddata Could not initialize tesseract. (stato di uscita 1)",
    'Tesseract did not read the image. No number was assigned. Error opening data file /x/ita.traineddata Could not initialize tesseract. (exit status 1)',
    'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. Error opening data file /x/ita.traineddata Could not initialize tesseract. (Exit-Status 1)',
    "Tesseract n'a pas lu l'image. Aucun numéro n'a été attribué. Error opening data file /x/ita.traineddata Could not initialize tesseract. (code de sortie 1)",
    'Tesseract no ha leído la imagen. No se ha asignado ningún número. Error opening data file /x/ita.traineddata Could not initialize tesseract. (código de salida 1)',
    'Tesseract heeft de afbeelding niet gelezen. Er is geen nummer toegewezen. Error opening data file /x/ita.traineddata Could not initialize tesseract. (afsluitstatus 1)',
  ],
  [
    "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Segmentation fault (segnale SIGSEGV)",
    'Tesseract did not read the image. No number was assigned. Segmentation fault (signal SIGSEGV)',
    'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. Segmentation fault (Signal SIGSEGV)',
    "Tesseract n'a pas lu l'image. Aucun numéro n'a été attribué. Segmentation fault (signal SIGSEGV)",
    'Tesseract no ha leído la imagen. No se ha asignado ningún número. Segmentation fault (señal SIGSEGV)',
    'Tesseract heeft de afbeelding niet gelezen. Er is geen nummer toegewezen. Segmentation fault (signaal SIGSEGV)',
  ],
  // A program that said nothing.
  [
    "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. (stato di uscita 3)",
    'Tesseract did not read the image. No number was assigned. (exit status 3)',
    'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. (Exit-Status 3)',
    "Tesseract n'a pas lu l'image. Aucun numéro n'a été attribué. (code de sortie 3)",
    'Tesseract no ha leído la imagen. No se ha asignado ningún número. (código de salida 3)',
    'Tesseract heeft de afbeelding niet gelezen. Er is geen nummer toegewezen. (afsluitstatus 3)',
  ],
  [
    'Tesseract non ha letto la tabella. Nessun numero è stato assegnato. Aborted (segnale SIGABRT)',
    'Tesseract did not read the table. No number was assigned. Aborted (signal SIGABRT)',
    'Tesseract hat die Tabelle nicht gelesen. Es wurde keine Nummer zugewiesen. Aborted (Signal SIGABRT)',
    "Tesseract n'a pas lu le tableau. Aucun numéro n'a été attribué. Aborted (signal SIGABRT)",
    'Tesseract no ha leído la tabla. No se ha asignado ningún número. Aborted (señal SIGABRT)',
    'Tesseract heeft de tabel niet gelezen. Er is geen nummer toegewezen. Aborted (signaal SIGABRT)',
  ],
  [
    'errore interno',
    'internal error',
    'interner Fehler',
    'erreur interne',
    'error interno',
    'interne fout',
  ],
];

test("the OCR program's failures read in every language, the program's own words as it wrote them", () => {
  for (const [italian, ...translations] of PROGRAM_FAILURES) {
    CODES.forEach((code, i) => assert.equal(PAGES[code].tr(italian), translations[i], `${code} ${italian}`));
    assert.equal(PAGES.it.tr(italian), italian);
  }
});

const ITALIAN_WORDS = 'non|il|la|le|di|del|della|un|una|nessun|nessuna|che|per|già|è|serve|richiesta|errore|manca';
const ITALIAN = new RegExp(`(?:^|[\\s'])(?:${ITALIAN_WORDS})(?=[\\s.:,]|$)`, 'i');
const NOT_A_SENTENCE = /\b(?:SELECT|INSERT|UPDATE|DELETE|FROM|WHERE|PRAGMA)\b|^[\w.\/-]+\.h$/;

// Informational: Italian sentences of the code that reach the user untranslated.
test('server sentences without an entry are listed', (t) => {
  const untranslated = LITERALS.filter(
    (literal) =>
      ITALIAN.test(literal) &&
      !NOT_A_SENTENCE.test(literal) &&
      !Object.hasOwn(TABLES.en, literal) &&
      ![...PATTERNS, ...PROGRAM_ENDS].some(
        ([expression]) => expression.test(literal) || fragments(expression).some((f) => f.includes(literal.trim())),
      ),
  );
  for (const literal of untranslated.sort()) t.diagnostic(`stays Italian: ${JSON.stringify(literal)}`);
});
