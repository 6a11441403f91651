// Translation of the page's Italian texts: an exact lookup in the chosen language's table,
// then the patterns of server messages that carry values, then (outside motorsport) the
// swap of the words for "rider" into the words for "athlete". The tables EN, DE, FR, ES and
// NL are defined by the files that come before this one.

const LANGS = ['it', 'en', 'de', 'fr', 'es', 'nl'];

// The stored choice, else the first of the system's languages among ours, else English.
function chooseLang(stored, systemLanguages) {
  if (LANGS.includes(stored)) return stored;
  for (const tag of systemLanguages || []) {
    const code = String(tag).slice(0, 2).toLowerCase();
    if (LANGS.includes(code)) return code;
  }
  return 'en';
}

function storedLang() {
  try {
    return globalThis.localStorage ? localStorage.getItem('vireta.lang') : null;
  } catch {
    return null;
  }
}

function systemLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  return nav.languages && nav.languages.length ? nav.languages : [nav.language];
}

const lang = chooseLang(storedLang(), systemLanguages());
const LOCALE = lang === 'en' ? 'en-GB' : lang;
const SWITCH_WORDS = {
  it: ['Sì', 'No'],
  en: ['On', 'Off'],
  de: ['Ein', 'Aus'],
  fr: ['Oui', 'Non'],
  es: ['Sí', 'No'],
  nl: ['Aan', 'Uit'],
};
const [ON, OFF] = SWITCH_WORDS[lang];
const TRANSLATION = { en: EN, de: DE, fr: FR, es: ES, nl: NL }[lang] || null;

// Server messages that carry values, tried in order when a text has no entry of its own. Each
// captured part goes through `part`, or through the pattern's own function for it when it names one.
const PATTERNS = [
  [
    /^«(.*)» non è una marca né un numero di gara: fino a 7 lettere o cifre\.$/,
    {
      en: '“$1” is not a registration or a race number: up to 7 letters or digits.',
      de: '„$1“ ist weder ein Kennzeichen noch eine Startnummer: bis zu 7 Buchstaben oder Ziffern.',
      fr: "« $1 » n'est ni une immatriculation ni un numéro de course : jusqu'à 7 lettres ou chiffres.",
      es: '«$1» no es una matrícula ni un dorsal: hasta 7 letras o cifras.',
      nl: '“$1” is geen registratie of startnummer: tot 7 letters of cijfers.',
    },
  ],
  [
    /^«(.*)» non è un numero di gara: da 1 a (\d+) cifre, con al massimo una lettera\.$/,
    {
      en: '“$1” is not a race number: 1 to $2 digits, with at most one letter.',
      de: '„$1“ ist keine Startnummer: 1 bis $2 Ziffern, mit höchstens einem Buchstaben.',
      fr: "« $1 » n'est pas un numéro de course : de 1 à $2 chiffres, avec au plus une lettre.",
      es: '«$1» no es un dorsal: de 1 a $2 cifras, con una letra como máximo.',
      nl: '“$1” is geen startnummer: 1 tot $2 cijfers, met hoogstens één letter.',
    },
  ],
  [
    /^Errore di lettura: (.*)$/,
    { en: 'Read error: $1', de: 'Lesefehler: $1', fr: 'Erreur de lecture : $1', es: 'Error de lectura: $1', nl: 'Leesfout: $1' },
  ],
  [
    /^Errore della libreria: (.*)$/,
    {
      en: 'Library error: $1',
      de: 'Bibliotheksfehler: $1',
      fr: 'Erreur de la bibliothèque : $1',
      es: 'Error de la biblioteca: $1',
      nl: 'Bibliotheekfout: $1',
    },
  ],
  [
    /^Errore nell'immagine: (.*)$/,
    {
      en: 'Image error: $1',
      de: 'Bildfehler: $1',
      fr: "Erreur dans l'image : $1",
      es: 'Error en la imagen: $1',
      nl: 'Fout in de afbeelding: $1',
    },
  ],
  [
    /^Disciplina sconosciuta: (.*)$/,
    {
      en: 'Unknown discipline: $1',
      de: 'Unbekannte Sportart: $1',
      fr: 'Sport inconnu : $1',
      es: 'Deporte desconocido: $1',
      nl: 'Onbekende sport: $1',
    },
  ],
  [
    /^Impostazione sconosciuta: (.*)$/,
    {
      en: 'Unknown setting: $1',
      de: 'Unbekannte Einstellung: $1',
      fr: 'Réglage inconnu : $1',
      es: 'Ajuste desconocido: $1',
      nl: 'Onbekende instelling: $1',
    },
  ],
  [
    /^Effetto sconosciuto: (.*)$/,
    {
      en: 'Unknown effect: $1',
      de: 'Unbekannter Effekt: $1',
      fr: 'Effet inconnu : $1',
      es: 'Efecto desconocido: $1',
      nl: 'Onbekend effect: $1',
    },
  ],
  [
    /^Manca il campo (.*)\.$/,
    {
      en: 'The field $1 is missing.',
      de: 'Das Feld $1 fehlt.',
      fr: 'Il manque le champ $1.',
      es: 'Falta el campo $1.',
      nl: 'Het veld $1 ontbreekt.',
    },
  ],
  [
    /^Il browser non si è aperto: (.*)$/,
    {
      en: 'The browser did not open: $1',
      de: 'Der Browser hat sich nicht geöffnet: $1',
      fr: "Le navigateur ne s'est pas ouvert : $1",
      es: 'El navegador no se ha abierto: $1',
      nl: 'De browser is niet geopend: $1',
    },
  ],
  [
    /^Finder non si è aperto: (.*)$/,
    {
      en: 'Finder did not open: $1',
      de: 'Der Finder hat sich nicht geöffnet: $1',
      fr: "Le Finder ne s'est pas ouvert : $1",
      es: 'El Finder no se ha abierto: $1',
      nl: 'Finder is niet geopend: $1',
    },
  ],
  [
    /^Esplora risorse non si è aperto: (.*)$/,
    {
      en: 'File Explorer did not open: $1',
      de: 'Der Datei-Explorer hat sich nicht geöffnet: $1',
      fr: "L'Explorateur de fichiers ne s'est pas ouvert : $1",
      es: 'El Explorador de archivos no se ha abierto: $1',
      nl: 'Verkenner is niet geopend: $1',
    },
  ],
  [
    /^riga (\d+): numero non valido «(.*)»$/,
    {
      en: 'row $1: invalid number “$2”',
      de: 'Zeile $1: ungültige Nummer „$2“',
      fr: 'ligne $1 : numéro non valide « $2 »',
      es: 'fila $1: número no válido «$2»',
      nl: 'rij $1: ongeldig nummer “$2”',
    },
  ],
  [
    /^Risposta interrotta: (.*)$/,
    {
      en: 'Answer interrupted: $1',
      de: 'Antwort abgebrochen: $1',
      fr: 'Réponse interrompue : $1',
      es: 'Respuesta interrumpida: $1',
      nl: 'Antwoord onderbroken: $1',
    },
  ],
  [
    /^Il modello online non è stato chiamato con successo\. Nessun numero è stato assegnato\. ([\s\S]*)$/,
    {
      en: 'The online model could not be called. No number was assigned. $1',
      de: 'Das Online-Modell konnte nicht aufgerufen werden. Es wurde keine Nummer zugewiesen. $1',
      fr: "Le modèle en ligne n'a pas pu être appelé. Aucun numéro n'a été attribué. $1",
      es: 'No se ha podido llamar al modelo online. No se ha asignado ningún número. $1',
      nl: 'Het online model kon niet worden aangeroepen. Er is geen nummer toegewezen. $1',
    },
  ],
  [
    /^Download del riconoscimento volti non riuscito \((.*)\)\.$/,
    {
      en: 'Face recognition download failed ($1).',
      de: 'Download der Gesichtserkennung fehlgeschlagen ($1).',
      fr: 'Échec du téléchargement de la reconnaissance des visages ($1).',
      es: 'No se ha podido descargar el reconocimiento de caras ($1).',
      nl: 'Downloaden van de gezichtsherkenning mislukt ($1).',
    },
  ],
  [
    /^Modello dei volti non caricato: (.*)$/,
    {
      en: 'Face model not loaded: $1',
      de: 'Gesichtsmodell nicht geladen: $1',
      fr: 'Modèle de visages non chargé : $1',
      es: 'Modelo de caras no cargado: $1',
      nl: 'Gezichtsmodel niet geladen: $1',
    },
  ],
  [
    /^Ricerca dei volti non riuscita: (.*)$/,
    {
      en: 'Face search failed: $1',
      de: 'Gesichtersuche fehlgeschlagen: $1',
      fr: 'Échec de la recherche des visages : $1',
      es: 'La búsqueda de caras ha fallado: $1',
      nl: 'Gezichten zoeken mislukt: $1',
    },
  ],
  [
    /^Riconoscimento del volto non riuscito: (.*)$/,
    {
      en: 'Face recognition failed: $1',
      de: 'Gesichtserkennung fehlgeschlagen: $1',
      fr: 'Échec de la reconnaissance du visage : $1',
      es: 'El reconocimiento de la cara ha fallado: $1',
      nl: 'Gezichtsherkenning mislukt: $1',
    },
  ],
  [
    /^(.*): nessun file (\S+)$/,
    { en: '$1: no $2 file', de: '$1: keine $2-Datei', fr: '$1 : aucun fichier $2', es: '$1: ningún archivo $2', nl: '$1: geen $2-bestand' },
  ],
  [
    /^Tesseract non è partito: (.*)$/,
    {
      en: 'Tesseract did not start: $1',
      de: 'Tesseract ist nicht gestartet: $1',
      fr: "Tesseract n'a pas démarré : $1",
      es: 'Tesseract no se ha iniciado: $1',
      nl: 'Tesseract is niet gestart: $1',
    },
  ],
  [
    /^Tesseract è stato fermato dal segnale (\S+)\.$/,
    {
      en: 'Tesseract was stopped by the signal $1.',
      de: 'Tesseract wurde durch das Signal $1 beendet.',
      fr: 'Tesseract a été arrêté par le signal $1.',
      es: 'Tesseract ha sido detenido por la señal $1.',
      nl: 'Tesseract is gestopt door het signaal $1.',
    },
  ],
  [
    /^Tesseract non ha finito entro (\S+) s\.$/,
    {
      en: 'Tesseract did not finish within $1 s.',
      de: 'Tesseract ist nicht innerhalb von $1 s fertig geworden.',
      fr: "Tesseract n'a pas terminé en $1 s.",
      es: 'Tesseract no ha terminado en $1 s.',
      nl: 'Tesseract is niet binnen $1 s klaar geworden.',
    },
    [seconds],
  ],
  [
    /^Tesseract ha superato (\d+) s di calcolo\.$/,
    {
      en: 'Tesseract used more than $1 s of processor time.',
      de: 'Tesseract hat mehr als $1 s Rechenzeit gebraucht.',
      fr: 'Tesseract a dépassé $1 s de temps de calcul.',
      es: 'Tesseract ha superado $1 s de tiempo de cálculo.',
      nl: 'Tesseract heeft meer dan $1 s rekentijd gebruikt.',
    },
    [seconds],
  ],
  [
    /^Tesseract non ha letto l'immagine\. Nessun numero è stato assegnato\.(?: ([\s\S]*))?$/,
    {
      en: 'Tesseract did not read the image. No number was assigned. $1',
      de: 'Tesseract hat das Bild nicht gelesen. Es wurde keine Nummer zugewiesen. $1',
      fr: "Tesseract n'a pas lu l'image. Aucun numéro n'a été attribué. $1",
      es: 'Tesseract no ha leído la imagen. No se ha asignado ningún número. $1',
      nl: 'Tesseract heeft de afbeelding niet gelezen. Er is geen nummer toegewezen. $1',
    },
    [programSaid],
  ],
  // The table's sentence has an entry of its own; the program's words follow it.
  [
    /^(Tesseract non ha letto la tabella\. Nessun numero è stato assegnato\.) ([\s\S]+)$/,
    { en: '$1 $2', de: '$1 $2', fr: '$1 $2', es: '$1 $2', nl: '$1 $2' },
    [part, programSaid],
  ],
  [
    /^errore interno: ([\s\S]*)$/,
    {
      en: 'internal error: $1',
      de: 'interner Fehler: $1',
      fr: 'erreur interne : $1',
      es: 'error interno: $1',
      nl: 'interne fout: $1',
    },
  ],
  [
    /^Il computer non ha potuto continuare il lavoro: (.*)$/,
    {
      en: 'The computer could not go on with the work: $1',
      de: 'Der Computer konnte die Arbeit nicht fortsetzen: $1',
      fr: "L'ordinateur n'a pas pu poursuivre le travail : $1",
      es: 'El ordenador no ha podido continuar el trabajo: $1',
      nl: 'De computer kon het werk niet voortzetten: $1',
    },
  ],
  [
    /^Download non riuscito \((.*)\)\. Controlla la connessione e riprova: riprende da dove si era fermato\.$/,
    {
      en: 'Download failed ($1). Check the connection and try again: it picks up where it stopped.',
      de: 'Download fehlgeschlagen ($1). Prüfen Sie die Verbindung und versuchen Sie es erneut: Er setzt dort fort, wo er aufgehört hat.',
      fr: "Échec du téléchargement ($1). Vérifiez la connexion et réessayez : il reprendra là où il s'était arrêté.",
      es: 'La descarga ha fallado ($1). Comprueba la conexión y vuelve a intentarlo: continuará donde se detuvo.',
      nl: 'Downloaden mislukt ($1). Controleer de verbinding en probeer het opnieuw: het gaat verder waar het was gestopt.',
    },
  ],
  [
    /^Download interrotto \((.*)\)\. Riprova: riprende da dove si era fermato\.$/,
    {
      en: 'Download interrupted ($1). Try again: it picks up where it stopped.',
      de: 'Download unterbrochen ($1). Versuchen Sie es erneut: Er setzt dort fort, wo er aufgehört hat.',
      fr: "Téléchargement interrompu ($1). Réessayez : il reprendra là où il s'était arrêté.",
      es: 'Descarga interrumpida ($1). Vuelve a intentarlo: continuará donde se detuvo.',
      nl: 'Downloaden onderbroken ($1). Probeer het opnieuw: het gaat verder waar het was gestopt.',
    },
  ],
  [
    /^Il lettore dei numeri non è partito: (.*)$/,
    {
      en: 'The number reader did not start: $1',
      de: 'Das Lesemodell ist nicht gestartet: $1',
      fr: "Le lecteur de numéros n'a pas démarré : $1",
      es: 'El lector de números no se ha iniciado: $1',
      nl: 'De nummerlezer is niet gestart: $1',
    },
  ],
  [
    /^Il lettore dei numeri si è fermato all'avvio \((.*)\)\.$/,
    {
      en: 'The number reader stopped while starting ($1).',
      de: 'Das Lesemodell hat beim Start angehalten ($1).',
      fr: "Le lecteur de numéros s'est arrêté au démarrage ($1).",
      es: 'El lector de números se ha detenido al iniciarse ($1).',
      nl: 'De nummerlezer is bij het starten gestopt ($1).',
    },
  ],
  [
    /^Il lettore dei numeri non ha risposto: (.*)$/,
    {
      en: 'The number reader did not answer: $1',
      de: 'Das Lesemodell hat nicht geantwortet: $1',
      fr: "Le lecteur de numéros n'a pas répondu : $1",
      es: 'El lector de números no ha respondido: $1',
      nl: 'De nummerlezer heeft niet geantwoord: $1',
    },
  ],
  [
    /^Risposta illeggibile dal lettore: (.*)$/,
    {
      en: 'Unreadable answer from the reader: $1',
      de: 'Unlesbare Antwort des Modells: $1',
      fr: 'Réponse illisible du lecteur : $1',
      es: 'Respuesta ilegible del lector: $1',
      nl: 'Onleesbaar antwoord van de nummerlezer: $1',
    },
  ],
  [
    /^([\s\S]+) Nessun numero è stato assegnato\.$/,
    {
      en: '$1 No number was assigned.',
      de: '$1 Es wurde keine Nummer zugewiesen.',
      fr: "$1 Aucun numéro n'a été attribué.",
      es: '$1 No se ha asignado ningún número.',
      nl: '$1 Er is geen nummer toegewezen.',
    },
  ],
  [
    /^(.*): esiste già, non sovrascritto$/,
    {
      en: '$1: already exists, not overwritten',
      de: '$1: existiert bereits, nicht überschrieben',
      fr: '$1 : existe déjà, non écrasé',
      es: '$1: ya existe, no se ha sobrescrito',
      nl: '$1: bestaat al, niet overschreven',
    },
  ],
];

const MOTORSPORT = new Set(['moto', 'auto', 'kart', 'rally', 'motocross']);

// Per language, in order: each expression replaces every occurrence.
const ATHLETES = {
  it: [
    [/\bdel pilota\b/g, "dell'atleta"],
    [/\bai piloti\b/g, 'agli atleti'],
    [/\bdei piloti\b/g, 'degli atleti'],
    [/\bI piloti\b/g, 'Gli atleti'],
    [/\bi piloti\b/g, 'gli atleti'],
    [/\bil pilota\b/g, "l'atleta"],
    [/\bpilot([ai])\b/g, 'atlet$1'],
    [/\bPiloti\b/g, 'Atleti'],
  ],
  en: [
    [/\bA rider\b/g, 'An athlete'],
    [/\ba rider\b/g, 'an athlete'],
    // "Rider_" is the export folder prefix and stays.
    [/\brider(?!_)/g, 'athlete'],
    [/\bRider(?!_)/g, 'Athlete'],
  ],
  de: [
    // The singular word of a plural choice: {0|Fahrer|Fahrer}.
    [/\|Fahrer\|/g, '|Athlet|'],
    [/\bFahrer(?= #)/g, 'Athlet'],
    [/Fahrer(?:n\b|s\b)?/g, 'Athleten'],
  ],
  fr: [
    [/\bdu pilote\b/g, "de l'athlète"],
    [/\ble pilote\b/g, "l'athlète"],
    [/\bpilote(s?)\b/g, 'athlète$1'],
    [/\bPilote(s?)\b/g, 'Athlète$1'],
  ],
  es: [
    [/\bpiloto(s?)\b/g, 'deportista$1'],
    [/\bPiloto(s?)\b/g, 'Deportista$1'],
  ],
  nl: [
    [/Coureur/g, 'Sporter'],
    [/coureur/g, 'sporter'],
  ],
};

let athletes = false;
let statics = null;

// The language is fixed for the page's life, so every lookup is computed once.
const translateMemo = new Map();
const trMemo = { false: new Map(), true: new Map() };

function translate(text) {
  if (!TRANSLATION || typeof text !== 'string') return text;
  let result = translateMemo.get(text);
  if (result === undefined) {
    result = lookup(text);
    translateMemo.set(text, result);
  }
  return result;
}

function lookup(text) {
  if (Object.hasOwn(TRANSLATION, text)) return TRANSLATION[text];
  return byPattern(text, PATTERNS) ?? text;
}

// The translation by the first of the patterns that matches the whole text, else undefined.
function byPattern(text, patterns) {
  for (const [expression, translations, partOf = []] of patterns) {
    const match = expression.exec(text);
    if (match) return translations[lang].replace(/\$(\d)/g, (_, n) => (partOf[n - 1] ?? part)(match[Number(n)]));
  }
  return undefined;
}

// What Vireta adds in parentheses after an OCR program's own words: how the program ended.
const PROGRAM_ENDS = [
  [
    /^\(stato di uscita (\d+)\)$/,
    {
      en: '(exit status $1)',
      de: '(Exit-Status $1)',
      fr: '(code de sortie $1)',
      es: '(código de salida $1)',
      nl: '(afsluitstatus $1)',
    },
  ],
  [
    /^\(segnale (\S+)\)$/,
    { en: '(signal $1)', de: '(Signal $1)', fr: '(signal $1)', es: '(señal $1)', nl: '(signaal $1)' },
  ],
];

// An OCR program's words stay as the program wrote them; only how it ended is translated.
function programSaid(text) {
  if (text === undefined) return '';
  const [, words, end] = /^(?:([\s\S]*) )?(\([^()]*\))$/.exec(text) ?? [];
  const ended = end === undefined ? undefined : byPattern(end, PROGRAM_ENDS);
  if (ended === undefined) return text;
  return words === undefined ? ended : `${words} ${ended}`;
}

// A count of seconds as the server writes it ("120", "0.5"), written the page's way.
function seconds(text) {
  const value = Number(text);
  return Number.isFinite(value) ? value.toLocaleString(LOCALE) : text;
}

const ITALIAN_GROUPED = /^\d{1,3}(?:\.\d{3})+$/;

function part(text) {
  if (text === undefined || text === null) return '';
  if (ITALIAN_GROUPED.test(text)) return Number(text.replaceAll('.', '')).toLocaleString(LOCALE);
  return translate(text);
}

function tr(value) {
  const memo = trMemo[athletes];
  if (typeof value === 'string' && memo.has(value)) return memo.get(value);
  let result = translate(value);
  if (typeof result !== 'string') return result;
  if (athletes) {
    for (const [expression, replacement] of ATHLETES[lang]) result = result.replace(expression, replacement);
  }
  memo.set(value, result);
  return result;
}

// One pass over the template, so a value that looks like a placeholder stays as it is.
function t(text, ...args) {
  const template = tr(text);
  if (typeof template !== 'string') return template;
  return template.replace(/\{(\d+)(?:\|([^|}]*)\|([^|}]*))?\}/g, (whole, n, one, many) => {
    const index = Number(n);
    if (index >= args.length) return whole;
    if (one === undefined) return String(args[index]);
    return Number(args[index]) === 1 ? one : many;
  });
}

const TRANSLATED_ATTRIBUTES = ['placeholder', 'title', 'aria-label', 'alt'];

function collectStatics() {
  const items = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) =>
      node.nodeValue.trim() === '' || node.parentElement.closest('script, style')
        ? NodeFilter.FILTER_REJECT
        : NodeFilter.FILTER_ACCEPT,
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node;
    items.push({ read: () => text.nodeValue, write: (value) => (text.nodeValue = value), raw: text.nodeValue });
  }
  const selector = TRANSLATED_ATTRIBUTES.map((name) => `[${name}]`).join(',');
  for (const element of document.body.querySelectorAll(selector)) {
    for (const name of TRANSLATED_ATTRIBUTES) {
      if (!element.hasAttribute(name)) continue;
      items.push({
        read: () => element.getAttribute(name),
        write: (value) => element.setAttribute(name, value),
        raw: element.getAttribute(name),
      });
    }
  }
  return items;
}

function translatePage() {
  document.documentElement.lang = lang;
  if (!statics) statics = collectStatics();
  for (const item of statics) {
    // A text that a screen has replaced since is that screen's to translate.
    if (item.written !== undefined && item.read() !== item.written) continue;
    const core = item.raw.trim();
    const start = item.raw.indexOf(core);
    const value = item.raw.slice(0, start) + tr(core) + item.raw.slice(start + core.length);
    item.write(value);
    item.written = value;
  }
}

// The render step calls this with the open event's discipline.
function setAthletesFor(discipline) {
  const on = !MOTORSPORT.has(discipline || 'moto');
  if (on === athletes) return;
  athletes = on;
  translatePage();
}
