// Every character the built pages can show has a font on this system, so none of them is drawn
// as an empty box in the desktop window or in the browser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { uiDir } from './support/engine.mjs';

const buildDir = process.env.VIRETA_BUILD_DIR;

function builtPages() {
  const generated = path.join(buildDir, 'generated');
  return [
    ...readdirSync(generated).filter((f) => f.endsWith('.html')).map((f) => path.join(generated, f)),
    ...readdirSync(uiDir).filter((f) => f.endsWith('.html')).map((f) => path.join(uiDir, f)),
  ];
}

// Code points that shape other characters rather than being drawn alone.
const INVISIBLE = (cp) =>
  cp === 0xfeff || cp === 0x200b || cp === 0x200c || cp === 0x200d || cp === 0xfe0f || (cp >= 0x300 && cp <= 0x36f);

// The union of every installed font's character set, from fontconfig's ranges ("20-7e a0 ...").
function coveredByFonts() {
  const ranges = [];
  const listed = execFileSync('fc-list', ['--format', '%{charset}\n'], { encoding: 'utf8' });
  for (const word of listed.split(/\s+/)) {
    if (!word) continue;
    const [from, to = from] = word.split('-');
    ranges.push([parseInt(from, 16), parseInt(to, 16)]);
  }
  return (cp) => ranges.some(([from, to]) => cp >= from && cp <= to);
}

test('every non-ASCII character of the built pages is covered by an installed font', { skip: buildDir ? false : 'VIRETA_BUILD_DIR names no build whose pages could be checked' }, () => {
  const pages = builtPages();
  assert.ok(pages.some((p) => p.endsWith('main.html')), 'the main page is built');
  const covered = coveredByFonts();
  const missing = new Map();
  for (const page of pages) {
    for (const ch of readFileSync(page, 'utf8')) {
      const cp = ch.codePointAt(0);
      if (cp < 0x80 || INVISIBLE(cp) || covered(cp)) continue;
      missing.set(`U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${ch}`, path.basename(page));
    }
  }
  assert.deepEqual([...missing.keys()], [], `characters without a font: ${[...missing].join(', ')}`);
});
