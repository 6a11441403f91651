// The translation engine in Node: language choice, exact and pattern lookups, placeholders,
// plural choices and the athlete wording. Small tables of our own keep these tests about the
// engine; tables.test.mjs checks the page's real tables.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadEngine } from './support/engine.mjs';

const TABLES = {
  EN: {
    '{0} di {1} foto': '{0} of {1} {1|photo|photos}',
    '{0} piloti': '{0} {0|rider|riders}',
    '«{0}»': '“{0}”',
    'Foto non trovata.': 'Photo not found.',
    "Errore nell'immagine: nessuna anteprima JPEG nel file RAW": 'Image error: no JPEG preview in the RAW file',
  },
  DE: { '{0} piloti': '{0} {0|Fahrer|Fahrer}', '«{0}»': '„{0}“', 'Foto non trovata.': 'Foto nicht gefunden.' },
  FR: { '«{0}»': '« {0} »' },
  ES: {},
  NL: { '«{0}»': '“{0}”' },
};

const engine = (languages, options = {}) => loadEngine({ languages, tables: TABLES, ...options });

test('the language is the stored choice, else the first system language we have, else English', () => {
  const cases = [
    { stored: null, system: ['it-IT', 'en-US'], lang: 'it', locale: 'it' },
    { stored: null, system: ['pt-BR'], lang: 'en', locale: 'en-GB' },
    { stored: null, system: ['pt-BR', 'NL-be'], lang: 'nl', locale: 'nl' },
    { stored: 'de', system: ['it-IT', 'en-US'], lang: 'de', locale: 'de' },
    { stored: 'pt', system: ['fr-FR'], lang: 'fr', locale: 'fr' },
    { stored: 'EN', system: ['es-ES'], lang: 'es', locale: 'es' },
    { stored: null, system: [], lang: 'en', locale: 'en-GB' },
  ];
  for (const { stored, system, lang, locale } of cases) {
    const loaded = engine(system, { storage: (key) => (key === 'vireta.lang' ? stored : null) });
    assert.equal(loaded.lang, lang, `stored ${stored}, system ${system}`);
    assert.equal(loaded.LOCALE, locale);
  }
});

test('a storage that cannot be read counts as no stored choice', () => {
  const loaded = engine(['fr-CH'], {
    storage: () => {
      throw new Error('storage disabled');
    },
  });
  assert.equal(loaded.lang, 'fr');
});

test('the language is read once per load, not at each lookup', () => {
  let reads = 0;
  const loaded = engine(['it-IT'], {
    storage: () => {
      reads += 1;
      return 'en';
    },
  });
  for (let i = 0; i < 5; i += 1) loaded.tr('Foto non trovata.');
  assert.equal(reads, 1);
  assert.equal(loaded.translate('Foto non trovata.'), 'Photo not found.');
});

test('the switch words follow the language', () => {
  assert.deepEqual([engine(['it']).ON, engine(['it']).OFF], ['Sì', 'No']);
  assert.deepEqual([engine(['de']).ON, engine(['de']).OFF], ['Ein', 'Aus']);
  assert.deepEqual([engine(['en']).ON, engine(['en']).OFF], ['On', 'Off']);
});

test('exact entries, patterns with translated parts, and texts left in Italian', () => {
  const en = engine(['en-US']);
  const cases = [
    ['Foto non trovata.', 'Photo not found.'],
    // An exact key wins over the image-error pattern that would also match.
    ["Errore nell'immagine: nessuna anteprima JPEG nel file RAW", 'Image error: no JPEG preview in the RAW file'],
    ["Errore nell'immagine: formato strano", 'Image error: formato strano'],
    // A message inside a message is translated part by part.
    ['Errore di lettura: Foto non trovata.', 'Read error: Photo not found.'],
    ['Disciplina sconosciuta: karting', 'Unknown discipline: karting'],
    // The specific OCR message comes before the general "no number" one; without its optional
    // reason the translation ends in a space.
    ["Tesseract non ha letto l'immagine. Nessun numero è stato assegnato.", 'Tesseract did not read the image. No number was assigned. '],
    // What follows is the OCR program's own words, kept as it wrote them even where they read
    // like a sentence of ours; only how it ended, which Vireta adds last, is translated.
    [
      "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Foto non trovata. (stato di uscita 2)",
      'Tesseract did not read the image. No number was assigned. Foto non trovata. (exit status 2)',
    ],
    [
      "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. (segnale SIGABRT)",
      'Tesseract did not read the image. No number was assigned. (signal SIGABRT)',
    ],
    [
      "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. see (stato di uscita 1) above (bis)",
      'Tesseract did not read the image. No number was assigned. see (stato di uscita 1) above (bis)',
    ],
    ['La rete è caduta. Nessun numero è stato assegnato.', 'La rete è caduta. No number was assigned.'],
    ['Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. riga\ndue', 'The online model could not be called. No number was assigned. riga\ndue'],
    ['/foto/a.jpg: esiste già, non sovrascritto', '/foto/a.jpg: already exists, not overwritten'],
    ['Nessuna voce per questo testo', 'Nessuna voce per questo testo'],
    ['constructor', 'constructor'],
  ];
  for (const [italian, english] of cases) assert.equal(en.translate(italian), english, italian);
});

test('Italian grouped numbers in captured parts take the language grouping; other numbers stay', () => {
  const en = engine(['en']);
  const de = engine(['de']);
  assert.equal(en.translate('riga 1234: numero non valido «1.234»'), 'row 1234: invalid number “1,234”');
  assert.equal(en.translate('riga 8: numero non valido «12.5»'), 'row 8: invalid number “12.5”');
  assert.equal(en.translate('riga 7: numero non valido «1.000.000»'), 'row 7: invalid number “1,000,000”');
  assert.equal(en.translate('riga 3: numero non valido «1.2345»'), 'row 3: invalid number “1.2345”');
  assert.equal(de.translate('riga 12: numero non valido «A7»'), 'Zeile 12: ungültige Nummer „A7“');
  assert.equal(
    de.translate('«1.500» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.'),
    '„1.500“ ist keine Startnummer: 1 bis 4 Ziffern, mit höchstens einem Buchstaben.',
  );
});

test('placeholders are filled after translation, in one pass, with choices decided by their own argument', () => {
  const en = engine(['en']);
  assert.equal(en.t('{0} di {1} foto', 1, 1), '1 of 1 photo');
  assert.equal(en.t('{0} di {1} foto', 3, 12), '3 of 12 photos');
  assert.equal(en.t('{0} di {1} foto', 2, 1), '2 of 1 photo');
  assert.equal(en.t('{0} di {1} foto', '1', '1'), '1 of 1 photo');
  // A value that looks like a placeholder is inserted as it is, never filled again.
  assert.equal(en.t('{0} di {1} foto', '{1}', 5), '{1} of 5 photos');
  assert.equal(en.t('«{0}»', '{0|a|b}'), '“{0|a|b}”');
  // Values are not translated.
  assert.equal(en.t('«{0}»', 'Foto non trovata.'), '“Foto non trovata.”');
  assert.equal(engine(['it']).t('{0} di {1} foto', 3, 12), '3 di 12 foto');
});

test('Spanish keeps the Italian guillemets; the other languages quote their own way', () => {
  const quoted = (lang) => engine([lang]).t('«{0}»', 'Gara');
  assert.equal(quoted('es'), '«Gara»');
  assert.equal(quoted('it'), '«Gara»');
  assert.equal(quoted('en'), '“Gara”');
  assert.equal(quoted('de'), '„Gara“');
  assert.equal(quoted('fr'), '« Gara »');
});

test('German plural choices take the athlete words outside motorsport and go back after', () => {
  const de = engine(['de']);
  assert.equal(de.t('{0} piloti', 2), '2 Fahrer');
  de.setAthletes(true);
  assert.equal(de.t('{0} piloti', 2), '2 Athleten');
  assert.equal(de.t('{0} piloti', 1), '1 Athlet');
  assert.equal(de.tr('Fahrer #46'), 'Athlet #46');
  assert.equal(de.tr('Fahrern und Fahrers'), 'Athleten und Athleten');
  de.setAthletes(false);
  assert.equal(de.t('{0} piloti', 1), '1 Fahrer');
});

test('the athlete swaps of each language', () => {
  const cases = {
    it: [
      ['Nome del pilota', "Nome dell'atleta"],
      ['Mostra ai piloti', 'Mostra agli atleti'],
      ['Foto dei piloti', 'Foto degli atleti'],
      ['I piloti vedono', 'Gli atleti vedono'],
      ['per i piloti', 'per gli atleti'],
      ['È il pilota #4?', "È l'atleta #4?"],
      ['{0} piloti', '{0} atleti'],
      ['Galleria pilota', 'Galleria atleta'],
      ['Piloti', 'Atleti'],
      ['copilota', 'copilota'],
    ],
    en: [
      ['A rider', 'An athlete'],
      ['for a rider', 'for an athlete'],
      ['riders', 'athletes'],
      ['Rider name', 'Athlete name'],
      ['Rider_46', 'Rider_46'],
      ['Gallery for riders', 'Gallery for athletes'],
    ],
    fr: [
      ['Nom du pilote', "Nom de l'athlète"],
      ['le pilote', "l'athlète"],
      ['3 pilotes', '3 athlètes'],
      ['Pilotes', 'Athlètes'],
    ],
    es: [
      ['pilotos', 'deportistas'],
      ['Piloto', 'Deportista'],
    ],
    nl: [
      ['Coureurs', 'Sporters'],
      ['de coureur', 'de sporter'],
    ],
  };
  for (const [lang, pairs] of Object.entries(cases)) {
    const loaded = engine([lang]);
    loaded.setAthletes(true);
    for (const [text, swapped] of pairs) assert.equal(loaded.tr(text), swapped, `${lang}: ${text}`);
    loaded.setAthletes(false);
    for (const [text] of pairs) assert.equal(loaded.tr(text), text, `${lang} motorsport: ${text}`);
  }
});

test('values inserted by t escape the athlete swap; a name passed through tr does not', () => {
  const it = engine(['it']);
  it.setAthletes(true);
  assert.equal(it.t('«{0}»', 'Gara dei piloti'), '«Gara dei piloti»');
  assert.equal(it.tr('Gara dei piloti'), 'Gara degli atleti');
});

test('values that are not texts come back unchanged', () => {
  const en = engine(['en']);
  for (const value of [5, null, undefined, true]) {
    assert.equal(en.translate(value), value);
    assert.equal(en.tr(value), value);
  }
  const list = ['a'];
  assert.equal(en.tr(list), list);
});

test('each text is looked up in the table once per load', () => {
  let probes = 0;
  const counted = new Proxy(TABLES.EN, {
    getOwnPropertyDescriptor(target, key) {
      probes += 1;
      return Reflect.getOwnPropertyDescriptor(target, key);
    },
  });
  const en = loadEngine({ languages: ['en'], tables: { ...TABLES, EN: counted } });
  for (let i = 0; i < 10; i += 1) {
    en.tr('Errore di lettura: Foto non trovata.');
    en.t('{0} di {1} foto', i, 12);
  }
  // The whole message, its captured part, and the template: one probe each.
  assert.equal(probes, 3);
});
