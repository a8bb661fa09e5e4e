// An independent judge of JSON that Lumora writes, with Node's own UTF-8
// decoder and JSON parser.
//
//   node json_judge.js file ACTUAL EXPECTED
//     ACTUAL holds one JSON text. Prints one line: "same", or what differs.
//   node json_judge.js lines ACTUAL EXPECTED
//     ACTUAL holds one JSON text a line.
//   node json_judge.js ws URL EXPECTED
//     Connects, prints "open", then judges the first N text messages, N the
//     length of the EXPECTED array, and prints the verdict line.
//
// EXPECTED is a JSON array (UTF-8): one entry per JSON text judged. An
// expected object is a subset: each of its members must be in the actual
// value with an equal value (nested objects likewise); anything else must
// be equal as it stands. Bytes that are not UTF-8, or a text that is not
// JSON, fail the judgement.
'use strict';
const fs = require('fs');

const decoder = new TextDecoder('utf-8', { fatal: true });

function describe(value) {
  const text = JSON.stringify(value);
  return text.length > 200 ? text.slice(0, 200) + '...' : text;
}

// '' when actual holds what expected asks for, else where it differs.
function compare(actual, expected, where) {
  if (expected !== null && typeof expected === 'object' && !Array.isArray(expected)) {
    if (actual === null || typeof actual !== 'object' || Array.isArray(actual))
      return `${where}: expected an object, got ${describe(actual)}`;
    for (const key of Object.keys(expected)) {
      if (!Object.prototype.hasOwnProperty.call(actual, key))
        return `${where}: member ${describe(key)} missing; members ${describe(Object.keys(actual))}`;
      const inner = compare(actual[key], expected[key], `${where}.${key}`);
      if (inner) return inner;
    }
    return '';
  }
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length)
      return `${where}: expected ${expected.length} elements, got ${describe(actual)}`;
    for (let i = 0; i < expected.length; ++i) {
      const inner = compare(actual[i], expected[i], `${where}[${i}]`);
      if (inner) return inner;
    }
    return '';
  }
  return actual === expected ? '' : `${where}: expected ${describe(expected)}, got ${describe(actual)}`;
}

function judge(bytes, expected, where) {
  let text;
  try {
    text = decoder.decode(bytes);
  } catch (e) {
    return `${where}: not UTF-8`;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return `${where}: not JSON (${e.message}): ${text.slice(0, 120)}`;
  }
  return compare(value, expected, where);
}

function verdict(problem) {
  process.stdout.write((problem || 'same') + '\n');
}

const [mode, source, expectedFile] = process.argv.slice(2);
const expected = JSON.parse(decoder.decode(fs.readFileSync(expectedFile)));

if (mode === 'file') {
  verdict(judge(fs.readFileSync(source), expected[0], 'text'));
} else if (mode === 'lines') {
  const bytes = fs.readFileSync(source);
  const lines = [];
  let start = 0;
  for (let i = 0; i < bytes.length; ++i) {
    if (bytes[i] === 0x0a) {
      lines.push(bytes.subarray(start, i));
      start = i + 1;
    }
  }
  if (start < bytes.length) lines.push(bytes.subarray(start));
  let problem = lines.length === expected.length ? '' :
      `expected ${expected.length} lines, got ${lines.length}`;
  for (let i = 0; !problem && i < lines.length; ++i) problem = judge(lines[i], expected[i], `line ${i}`);
  verdict(problem);
} else if (mode === 'ws') {
  const WebSocket = require('ws');
  const ws = new WebSocket(source);
  let index = 0;
  let problem = '';
  const timer = setTimeout(() => {
    verdict(`received ${index} of ${expected.length} messages`);
    process.exit(0);
  }, 30000);
  ws.on('open', () => process.stdout.write('open\n'));
  ws.on('message', (data, isBinary) => {
    if (index >= expected.length) return;
    if (!problem) problem = isBinary ? `message ${index}: binary` : judge(data, expected[index], `message ${index}`);
    if (++index === expected.length) {
      clearTimeout(timer);
      verdict(problem);
      ws.close();
    }
  });
  ws.on('error', (e) => {
    verdict(`connection: ${e.message}`);
    process.exit(0);
  });
  ws.on('close', () => setTimeout(() => process.exit(0), 10));
} else {
  verdict(`unknown mode ${mode}`);
}
