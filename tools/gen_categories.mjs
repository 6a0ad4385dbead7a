// Writes engine/foundation/nxllWideStringCategoriesData.cpp: the character
// category resource, built from the Unicode Character Database 3.0 as the
// npm package @unicode/unicode-3.0.0 carries it. Run by hand, not by the
// build; install the package outside the repository first:
//
//   mkdir /tmp/ucd3 && cd /tmp/ucd3 && npm install @unicode/unicode-3.0.0
//   node tools/gen_categories.mjs /tmp/ucd3/node_modules/@unicode/unicode-3.0.0
//
// The output is accepted only when every record's range count and the total
// size are the ones the engine has always shipped; otherwise nothing is
// written and the differences are printed.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const packageDir = process.argv[2];
if (!packageDir) {
  console.error('usage: node tools/gen_categories.mjs <dir of @unicode/unicode-3.0.0> [output.cpp]');
  process.exit(2);
}
const repoDir = join(dirname(fileURLToPath(import.meta.url)), '..');
const outFile = process.argv[3] ??
  join(repoDir, 'engine/foundation/nxllWideStringCategoriesData.cpp');

const names = [
  'ccLetterUppercase', 'ccLetterLowercase', 'ccLetterTitlecase', 'ccMarkNonSpacing',
  'ccMarkSpacingCombining', 'ccMarkEnclosing', 'ccNumberDecimalDigit', 'ccNumberLetter',
  'ccNumberOther', 'ccSeparatorSpace', 'ccSeparatorLine', 'ccSeparatorParagraph',
  'ccOtherControl', 'ccOtherFormat', 'ccOtherSurrogate', 'ccOtherPrivate',
  'ccOtherUnassigned', 'ccLetterModifier', 'ccLetterOther', 'ccPunctuationConnector',
  'ccPunctuationDash', 'ccPunctuationOpen', 'ccPunctuationClose', 'ccPunctuationInitialQuote',
  'ccPunctuationFinalQuote', 'ccPunctuationOther', 'ccSymbolMath', 'ccSymbolCurrency',
  'ccSymbolModifier', 'ccSymbolOther', 'ccLeftToRight', 'ccLeftToRightEmbedding',
  'ccLeftToRightOverride', 'ccRightToLeft', 'ccRightToLeftArabic', 'ccRightToLeftEmbedding',
  'ccRightToLeftoverride', 'ccPopDirectionalFormat', 'ccEuropeanNumber',
  'ccEuropeanNumberSeparator', 'ccEuropeanNumberTerminator', 'ccArabicNumber',
  'ccCommonNumberSeparator', 'ccBoundaryNeutral', 'ccSegmentSeparator', 'ccWhiteSpace',
  'ccOtherNeutrals', 'ccComposed', 'ccNonBreaking', 'ccSymmetric', 'ccHexDigit',
  'ccQuotationMark', 'ccMirroring', 'ccSpaceOther', 'ccAssigned',
];

// Where each category's characters come from, and the range count that the
// shipped resource has always had.
const GC = 'General_Category/', BC = 'Bidi_Class/';
const sources = {
  0: [[GC + 'Uppercase_Letter'], 371],
  1: [[GC + 'Lowercase_Letter'], 374],
  2: [[GC + 'Titlecase_Letter'], 10],
  // The bidirectional class NSM has no category of its own and joins Mn.
  3: [[GC + 'Nonspacing_Mark', BC + 'Nonspacing_Mark'], 92],
  4: [[GC + 'Spacing_Mark'], 51],
  5: [[GC + 'Enclosing_Mark'], 4],
  6: [[GC + 'Decimal_Number'], 20],
  7: [[GC + 'Letter_Number'], 4],
  8: [[GC + 'Other_Number'], 18],
  9: [[GC + 'Space_Separator'], 6],
  10: [[GC + 'Line_Separator'], 1],
  // The bidirectional class B has no category of its own and joins Zp.
  11: [[GC + 'Paragraph_Separator', BC + 'Paragraph_Separator'], 5],
  12: [[GC + 'Control'], 2],
  13: [[GC + 'Format'], 7],
  14: [[GC + 'Surrogate'], 1],
  15: [[GC + 'Private_Use', 'privatePlanes'], 3],
  17: [[GC + 'Modifier_Letter'], 18],
  18: [[GC + 'Other_Letter'], 186],
  19: [[GC + 'Connector_Punctuation'], 7],
  20: [[GC + 'Dash_Punctuation'], 11],
  21: [[GC + 'Open_Punctuation'], 38],
  22: [[GC + 'Close_Punctuation'], 36],
  23: [[GC + 'Initial_Punctuation'], 5],
  24: [[GC + 'Final_Punctuation'], 4],
  25: [[GC + 'Other_Punctuation'], 65],
  26: [[GC + 'Math_Symbol'], 35],
  27: [[GC + 'Currency_Symbol'], 10],
  28: [[GC + 'Modifier_Symbol'], 22],
  29: [[GC + 'Other_Symbol'], 98],
  30: [[BC + 'Left_To_Right', 'privatePlanes'], 316],
  31: [[BC + 'Left_To_Right_Embedding'], 1],
  32: [[BC + 'Left_To_Right_Override'], 1],
  33: [[BC + 'Right_To_Left'], 14],
  34: [[BC + 'Arabic_Letter'], 20],
  35: [[BC + 'Right_To_Left_Embedding'], 1],
  36: [[BC + 'Right_To_Left_Override'], 1],
  37: [[BC + 'Pop_Directional_Format'], 1],
  38: [[BC + 'European_Number'], 10],
  39: [[BC + 'European_Separator'], 2],
  40: [[BC + 'European_Terminator'], 24],
  41: [[BC + 'Arabic_Number'], 2],
  42: [[BC + 'Common_Separator'], 11],
  43: [[BC + 'Boundary_Neutral'], 10],
  44: [[BC + 'Segment_Separator'], 3],
  45: [[BC + 'White_Space'], 7],
  46: [[BC + 'Other_Neutral'], 110],
  47: [['composed'], 284],
  54: [['Binary_Property/Assigned', 'privatePlanes'], 357],
};
const expectedSize = 21672;

// The package stops at U+FFFF for private use; the two private-use planes
// were part of 3.0 (Co, bidirectional L, assigned).
const privatePlanes = [[0xF0000, 0xFFFFD], [0x100000, 0x10FFFD]];

// Ranges of the package are half-open objects; ours are inclusive pairs.
async function packageRanges(path) {
  const url = pathToFileURL(join(packageDir, path, 'ranges.mjs')).href;
  return (await import(url)).default.map((r) => [r.begin, r.end - 1]);
}

// Characters with a decomposition mapping. Mappings of 3.0 characters are
// stable since normalisation became stable, so today's NFKD tells which
// have one; Hangul syllables decompose by algorithm, not by mapping.
async function composedRanges() {
  const out = [];
  for (const [first, last] of await packageRanges('Binary_Property/Assigned')) {
    for (let c = first; c <= last; c++) {
      if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xD800 && c <= 0xDFFF)) continue;
      const s = String.fromCodePoint(c);
      if (s.normalize('NFKD') !== s) out.push([c, c]);
    }
  }
  return out;
}

// Sorted, with overlapping and adjacent ranges joined.
function merge(ranges) {
  const sorted = ranges.slice().sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const [first, last] of sorted) {
    const prev = out[out.length - 1];
    if (prev && first <= prev[1] + 1) prev[1] = Math.max(prev[1], last);
    else out.push([first, last]);
  }
  return out;
}

const hex = (b) => '0x' + b.toString(16).padStart(2, '0');
const cp = (c) => 'U+' + c.toString(16).toUpperCase().padStart(4, '0');
const int32 = (v) => [v & 0xFF, (v >>> 8) & 0xFF, (v >>> 16) & 0xFF, (v >>> 24) & 0xFF];

const lines = [];
const problems = [];
let size = 0;
for (let c = 0; c < names.length; c++) {
  if (!(c in sources)) continue;
  const [from, expected] = sources[c];
  let all = [];
  for (const src of from) {
    if (src === 'privatePlanes') all = all.concat(privatePlanes);
    else if (src === 'composed') all = all.concat(await composedRanges());
    else all = all.concat(await packageRanges(src));
  }
  const ranges = merge(all);
  if (ranges.length !== expected)
    problems.push(`${names[c]}: ${ranges.length} ranges, expected ${expected}`);
  size += 5 + 8 * ranges.length;
  lines.push(`    // ${names[c]}: ${ranges.length} ranges`);
  lines.push('    ' + [c, ...int32(ranges.length)].map(hex).join(', ') + ',');
  for (let i = 0; i < ranges.length; i += 2) {
    const pair = ranges.slice(i, i + 2);
    const bytes = pair.flatMap(([first, last]) => [...int32(first), ...int32(last)]);
    const text = pair.map(([first, last]) => first === last ? cp(first) : `${cp(first)}-${cp(last)}`);
    lines.push('    ' + bytes.map(hex).join(', ') + ',  // ' + text.join(' '));
  }
}
if (size !== expectedSize) problems.push(`size ${size}, expected ${expectedSize}`);
if (problems.length) {
  console.error('refused, nothing written:\n  ' + problems.join('\n  '));
  process.exit(1);
}

const source = `// Generated by tools/gen_categories.mjs from the Unicode Character
// Database 3.0; do not edit. Records of the character category resource:
// category number (1 byte), range count (int32), then that many ranges of
// first and last code point (int32 each, inclusive), little-endian.
#include "nxllWideStringCategories.h"

namespace nx {
namespace {

constexpr uint8_t kCategoriesResource[] = {
${lines.join('\n')}
};
static_assert(sizeof(kCategoriesResource) == ${expectedSize});

}  // namespace

std::span<const uint8_t> nxCharacterCategoriesResource() noexcept {
  return kCategoriesResource;
}

}  // namespace nx
`;
writeFileSync(outFile, source);
console.log(`wrote ${outFile}: ${size} bytes`);
