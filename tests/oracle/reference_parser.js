// Parses Bible references with bible-passage-reference-parser (OpenBible.info's parser, which
// knows the book names of many languages), for the C++ book-name tests to compare against.
// Reads a JSON array of {"language": ISO 639 code, "text": string, "comma": bool} on standard
// input; writes a JSON array with, for each, the references found: {"osis", "start", "end"}
// (UTF-16 offsets, end exclusive). "comma": true reads "," between chapter and verse, as
// German, Spanish and other European Bibles write it ("Johannes 3,16").
//   node reference_parser.js < cases.json
"use strict";
const fs = require("fs");
const path = require("path");
const { requireOracles, modules } = require("./common");

requireOracles(["bible-passage-reference-parser"]);

const parsers = new Map();
function parser(language, comma) {
  const key = `${language}/${comma}`;
  if (!parsers.has(key)) {
    const file = path.join(modules, "bible-passage-reference-parser", "cjs", `${language}_bcv_parser.js`);
    const { bcv_parser } = require(file);
    const bcv = new bcv_parser();
    bcv.set_options({ punctuation_strategy: comma ? "eu" : "us" });
    parsers.set(key, bcv);
  }
  return parsers.get(key);
}

const cases = JSON.parse(fs.readFileSync(0, "utf8"));
const out = cases.map(({ language, text, comma }) =>
  parser(language, Boolean(comma))
    .parse(text)
    .osis_and_indices()
    .map(({ osis, indices }) => ({ osis, start: indices[0], end: indices[1] })));
process.stdout.write(JSON.stringify(out));
