// Judges the bytes a WebSocket server sent to one client, with the frame
// reader of the `ws` package (the one its clients use), and prints what it
// read as its only line, a JSON array:
//
//   node ws_frame_judge.js FILE [MAX_PAYLOAD]
//     "text SIZE FNV" | "binary SIZE FNV"   a message (FNV-1a 32-bit of its bytes, hex)
//     "ping PAYLOAD" | "pong PAYLOAD"       a control frame
//     "close CODE REASON"                   a close frame (1005 when it had no body)
//     "error TEXT"                          the stream broke a rule; reading stops
//     "left N"                              N bytes at the end make no whole frame
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16);
}

const bytes = fs.readFileSync(process.argv[2]);
const receiver = new WebSocket.Receiver({
  isServer: false,
  maxPayload: parseInt(process.argv[3] || '0', 10),
});
const found = [];
let printed = false;
const print = () => {
  if (printed) return;
  printed = true;
  // The reader keeps a cut-off frame's bytes buffered.
  if (typeof receiver._bufferedBytes === 'number' && receiver._bufferedBytes > 0) {
    found.push('left ' + receiver._bufferedBytes);
  }
  process.stdout.write(JSON.stringify(found) + '\n');
};
receiver.on('message', (data, isBinary) =>
  found.push((isBinary ? 'binary ' : 'text ') + data.length + ' ' + fnv1a(data)));
receiver.on('ping', (data) => found.push('ping ' + data.toString('utf8')));
receiver.on('pong', (data) => found.push('pong ' + data.toString('utf8')));
receiver.on('conclude', (code, reason) => found.push('close ' + code + ' ' + reason.toString('utf8')));
receiver.on('error', (e) => {
  found.push('error ' + e.message);
  print();
});
receiver.on('finish', print);
receiver.end(bytes);
