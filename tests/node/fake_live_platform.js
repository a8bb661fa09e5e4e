// A fake live platform for Lumora's tests: the live API's room calls, the
// main API's account answer (nav), the home page that sets buvid3 and the
// danmaku WebSocket on /sub, on one plain HTTP port of 127.0.0.1 (and with
// --tls also on an HTTPS port with a certificate made at start).
//
//   node fake_live_platform.js [--origin URL] [--real-room N] [--title T]
//                              [--uname U] [--port P] [--tls]
//
// It keeps today's rules: the token request answers -352 without a valid
// request signature, without a buvid3 cookie or with an old browser
// User-Agent; a token is bound to the uid of the cookie that fetched it (the
// account of SESSDATA, else 0) and an auth naming another uid is closed; a
// uid-0 connection gets LOG_IN_NOTICE and masked viewers.
//
// Prints its port as the ready line (with --tls: "PORT TLS_PORT"). What the client did is kept and
// answered as JSON by GET /control/state; the peer logs each step as a line on
// stdout too. Control requests:
//   POST /control/send?format=zlib|brotli|plain   body: JSON array of
//        messages (objects, or strings sent as they are); sent as one batch
//        to every open connection. Answers {"sent": connections}.
//        An object with a "v2" member is built into the platform's protobuf
//        form of that command, as the captured samples are shaped:
//          {"v2":"INTERACT_WORD_V2","uid":N,"uname":T,"msg_type":N}
//          {"v2":"SEND_GIFT_V2","uid":N,"uname":T,
//           "gifts":[{"gift_id":N,"gift_name":T,"num":N,"price":N,"tid":T}]}
//        ({"cmd":"<cmd>","data":{"dmscore":..,"pb":base64}}; uids and tids
//        may be decimal strings for values past 2^53).
//   GET  /control/text?body=...     a text WebSocket message to every connection
//   GET  /control/close             closes every open connection
//   GET  /control/set?api=ok|empty|garbage|status500|file
//                    &info_file=PATH&room_file=PATH&master_file=PATH
//                    &danmu_file=PATH   (api=file serves these files for
//                    getInfoByRoom, get_info, the streamer and the token; a
//                    token in the served file counts as issued to the cookie)
//                    &close_on_auth=0|1   close each connection after its auth
//                    &silent=0|1  answer nothing (no auth or heartbeat replies,
//                                 no automatic batch); sockets stay open
//                    &auto_batch=JSON-array  sent (zlib) after every good auth
//                    &real_room=N&title=T&uname=U&banner=T
//                    (banner: the titles of the room-info answer's banners,
//                    which hold characters whose GBK trail byte is "\")
//                    &sessdata=S&mid=N&account_uname=U  the one account
//                    &rotate_keys=1  new signing keys (old signatures fail)
//                    &min_chrome=N  the oldest Chrome the platform serves
//                    &hosts=live,dead,...  the token answer's host_list:
//                                 "live" this peer (wss_port the TLS port),
//                                 "dead" a port nothing listens on
//                    &refuse_auths=N  the next N auths answered {"code":-101}
//                                 (the socket stays open)
//                    &expire_tokens=1  every token issued so far stops working
//   GET  /control/reset             forgets what was recorded
'use strict';

const crypto = require('crypto');
const { execFileSync } = require('child_process');
const http = require('http');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const fs = require('fs');
const zlib = require('zlib');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
function arg(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

const config = {
  origin: arg('--origin', 'https://live.bilibili.com'),
  realRoom: Number(arg('--real-room', '5050')),
  anchorUid: 9,
  title: arg('--title', '测试房间'),
  uname: arg('--uname', '主播'),
  api: 'ok',
  files: { info: '', room: '', master: '', danmu: '' },
  closeOnAuth: false,
  silent: false,
  autoBatch: null,
  banner: '運營誠信錦標',
  sessdata: 'fake-sessdata',
  mid: 4242,
  accountUname: '運誠錦',
  imgKey: '7cd084941338484aae1ad9425b84077c',
  subKey: '4932caff0ff746eab6f01bf08b70ac45',
  minChrome: 120,
  hosts: ['live'],
  refuseAuths: 0,
};
const tokens = new Map(); // token -> uid it was issued for
let tokenCount = 0;

const HEARTBEAT = Buffer.concat([
  Buffer.from([0, 0, 0, 0x1f, 0, 0x10, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1]),
  Buffer.from('[object Object]'),
]);
const AUTH_KEYS = ['uid', 'roomid', 'protover', 'platform', 'type', 'key', 'buvid'];
const MIXIN = [46, 47, 18, 2, 53, 8, 23, 32, 15, 50, 10, 31, 58, 3, 45, 35, 27, 43, 5, 49, 33, 9, 42, 19,
  29, 28, 14, 39, 12, 38, 41, 13, 37, 48, 7, 16, 24, 55, 40, 61, 26, 17, 0, 1, 60, 51, 30, 4, 22, 25, 54, 21,
  56, 59, 6, 63, 57, 62, 11, 36, 20, 34, 44, 52];

let state;
function resetState() {
  state = {
    connections: 0,
    open: 0,
    opens_ms: [],
    closes_ms: [],
    header_checks: [],
    auths: [],
    heartbeats: [],   // {conn, t_ms, ok}
    last_reply_ms: null, // when the platform last sent anything on its own
    api_requests: [], // {kind, query, code, user_agent, cookie_names}
    bad_frames: [],
    home_requests: 0,
    nav_requests: 0,
    tokens_issued: [], // {token, uid}
  };
}
resetState();
const started = process.hrtime.bigint();
function nowMs() {
  return Number(process.hrtime.bigint() - started) / 1e6;
}
function log(line) {
  process.stdout.write(line + '\n');
}

function packet(body, version, operation, sequence) {
  const header = Buffer.alloc(16);
  header.writeUInt32BE(16 + body.length, 0);
  header.writeUInt16BE(16, 4);
  header.writeUInt16BE(version, 6);
  header.writeUInt32BE(operation, 8);
  header.writeUInt32BE(sequence, 12);
  return Buffer.concat([header, body]);
}

// Protobuf wire form, written here by hand (the reader under test is C++).
function pbVarint(value) {
  let v = BigInt(value);
  if (v < 0n) v += 1n << 64n;  // negative int32/int64: ten bytes
  const bytes = [];
  while (v >= 0x80n) {
    bytes.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  bytes.push(Number(v));
  return Buffer.from(bytes);
}
function pbKey(number, wireType) {
  return pbVarint((BigInt(number) << 3n) | BigInt(wireType));
}
function pbInt(number, value) {
  return Buffer.concat([pbKey(number, 0), pbVarint(value)]);
}
function pbBytes(number, value) {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value), 'utf8');
  return Buffer.concat([pbKey(number, 2), pbVarint(bytes.length), bytes]);
}

// The fields around ours follow the samples: fan medal, timestamps, user info.
function interactWordV2(m) {
  const medal = Buffer.concat([pbInt(1, 686127), pbInt(2, 18), pbBytes(3, '生态'), pbInt(12, 544853)]);
  const pb = Buffer.concat([
    pbInt(1, m.uid), pbBytes(2, m.uname), pbBytes(4, Buffer.from([3, 1])), pbInt(5, m.msg_type),
    pbInt(6, config.realRoom), pbInt(7, 1751716524), pbInt(8, 1752007728340), pbBytes(9, medal),
    pbBytes(12, ''), pbInt(15, '1751716523239264129'),
    pbBytes(22, Buffer.concat([pbInt(1, m.uid), pbBytes(2, pbBytes(1, m.uname))])),
  ]);
  return { cmd: 'INTERACT_WORD_V2', data: { dmscore: 3, pb: pb.toString('base64') } };
}

function sendGiftV2(m) {
  const items = (m.gifts || []).map((g) => {
    const fixed = Buffer.alloc(4);
    fixed.writeFloatLE(1, 0);
    return pbBytes(10, Buffer.concat([
      pbInt(1, g.gift_id), pbBytes(2, g.gift_name), pbInt(3, g.num), pbInt(4, 1), pbInt(5, g.price),
      pbInt(6, g.price), pbInt(7, BigInt(g.price) * BigInt(g.num)), pbBytes(8, 'gold'),
      pbBytes(9, String(g.tid)), pbInt(10, 1789564012), pbInt(11, 1),
      pbBytes(12, `batch:gift:combo_id:${m.uid}:${g.gift_id}`), pbInt(13, 10),
      pbKey(16, 5), fixed, pbBytes(18, '投喂'),
    ]));
  });
  const pb = Buffer.concat([
    pbInt(1, m.uid), pbBytes(2, m.uname), pbBytes(3, 'https://i2.hdslb.com/bfs/face/af3d.jpg'),
    pbBytes(8, ''), ...items, pbInt(11, 1), pbBytes(13, pbInt(1, 8)),
    pbBytes(15, Buffer.concat([pbInt(1, m.uid), pbBytes(2, pbBytes(1, m.uname))])),
  ]);
  return { cmd: 'SEND_GIFT_V2', danmu: { area: 1 }, data: { dmscore: 140, pb: pb.toString('base64') } };
}

function messageBody(m) {
  if (m && typeof m === 'object' && m.v2 === 'INTERACT_WORD_V2') m = interactWordV2(m);
  else if (m && typeof m === 'object' && m.v2 === 'SEND_GIFT_V2') m = sendGiftV2(m);
  return Buffer.from(typeof m === 'string' ? m : JSON.stringify(m), 'utf8');
}

function buildBatch(messages, format) {
  const inner = Buffer.concat(messages.map((m) => packet(messageBody(m), 0, 5, 0)));
  if (format === 'plain') return inner;
  if (format === 'brotli') return packet(zlib.brotliCompressSync(inner), 3, 5, 0);
  return packet(zlib.deflateSync(inner), 2, 5, 0);
}

function checkHeaders(req) {
  const problems = [];
  const h = req.headers;
  if (h['sec-websocket-extensions'] !== 'x-webkit-deflate-frame')
    problems.push('extensions=' + h['sec-websocket-extensions']);
  if (h['sec-websocket-protocol'] !== 'undefined') problems.push('protocol=' + h['sec-websocket-protocol']);
  if (h['origin'] !== config.origin) problems.push('origin=' + h['origin']);
  if (!('accept-encoding' in h) || h['accept-encoding'] !== '')
    problems.push('accept-encoding=' + h['accept-encoding']);
  if (!currentBrowser(h['user-agent'])) problems.push('user-agent=' + h['user-agent']);
  // The four in their order among the raw header lines.
  const wanted = ['sec-websocket-extensions', 'sec-websocket-protocol', 'origin', 'accept-encoding'];
  const names = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) names.push(req.rawHeaders[i].toLowerCase());
  const positions = wanted.map((n) => names.indexOf(n));
  for (let i = 1; i < positions.length; ++i) {
    if (positions[i] < positions[i - 1]) problems.push('order');
  }
  return problems;
}

// A browser of today: Mozilla/5.0 with a Chrome (or Edge) major version of
// at least min_chrome, or a Firefox of at least min_chrome - 5.
function currentBrowser(agent) {
  if (typeof agent !== 'string' || !agent.startsWith('Mozilla/5.0 ')) return false;
  const chrome = /Chrome\/(\d+)/.exec(agent);
  if (chrome) return Number(chrome[1]) >= config.minChrome;
  const firefox = /Firefox\/(\d+)/.exec(agent);
  return !!firefox && Number(firefox[1]) >= config.minChrome - 5;
}

function cookiesOf(req) {
  const out = {};
  for (const item of (req.headers.cookie || '').split(';')) {
    const eq = item.indexOf('=');
    if (eq < 0) continue;
    const name = item.slice(0, eq).trim();
    if (!(name in out)) out[name] = item.slice(eq + 1).trim();
  }
  return out;
}

// The account a request's cookies log in, or 0.
function accountOf(req) {
  const c = cookiesOf(req);
  return c.SESSDATA && c.SESSDATA === config.sessdata ? config.mid : 0;
}

// The request signature, checked the way the platform checks it: every
// parameter but w_rid, sorted by name, !'()* taken out of the values,
// percent-encoded, then MD5 of that text and the mixin key.
function mixinKey() {
  const both = config.imgKey + config.subKey;
  return MIXIN.map((i) => both[i] || '').join('').slice(0, 32);
}
function signatureOk(url) {
  const params = [...url.searchParams.entries()].filter(([k]) => k !== 'w_rid');
  if (!params.some(([k]) => k === 'wts')) return false;
  params.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const query = params
    .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v.replace(/[!'()*]/g, '')))
    .join('&');
  const md5 = crypto.createHash('md5').update(query + mixinKey()).digest('hex');
  return md5 === url.searchParams.get('w_rid');
}

// What a connection that is not logged in sees of a viewer.
function maskName(name) {
  return typeof name === 'string' && name.length ? [...name][0] + '***' : name;
}
function maskMessage(m) {
  if (typeof m !== 'object' || m === null) return m;
  const copy = JSON.parse(JSON.stringify(m));
  if (String(copy.cmd).startsWith('DANMU_MSG') && Array.isArray(copy.info) && Array.isArray(copy.info[2])) {
    copy.info[2][0] = 0;
    copy.info[2][1] = maskName(copy.info[2][1]);
  } else if (copy.cmd === 'INTERACT_WORD' && copy.data) {
    copy.data.uid = 0;
    copy.data.uname = maskName(copy.data.uname);
  } else if (copy.v2 === 'INTERACT_WORD_V2') {
    copy.uid = 0;
    copy.uname = maskName(copy.uname);
  }
  return copy;
}
const LOG_IN_NOTICE = {
  cmd: 'LOG_IN_NOTICE',
  data: { notice_msg: '为保护用户隐私，未登录无法查看他人昵称', image_web: '', image_app: '' },
};

function checkAuth(buf) {
  const problems = [];
  if (buf.length < 16) return { problems: ['short'], body: null };
  if (buf.readUInt32BE(0) !== buf.length) problems.push('packet_length');
  if (buf.readUInt16BE(4) !== 16) problems.push('header_length');
  if (buf.readUInt16BE(6) !== 1) problems.push('version');
  if (buf.readUInt32BE(8) !== 7) problems.push('operation');
  if (buf.readUInt32BE(12) !== 1) problems.push('sequence');
  const text = buf.subarray(16).toString('utf8');
  let body = null;
  try {
    body = JSON.parse(text);
  } catch (e) {
    problems.push('json');
    return { problems, body: null, text };
  }
  if (JSON.stringify(Object.keys(body)) !== JSON.stringify(AUTH_KEYS)) problems.push('keys');
  if (body.roomid !== config.realRoom) problems.push('roomid=' + body.roomid);
  if (body.protover !== 3) problems.push('protover');
  if (body.platform !== 'web') problems.push('platform');
  if (body.type !== 2) problems.push('type');
  if (typeof body.buvid !== 'string' || body.buvid === '') problems.push('buvid');
  // The token names the account that fetched it; any other uid is refused.
  if (!tokens.has(body.key)) problems.push('key=' + body.key);
  else if (tokens.get(body.key) !== body.uid) problems.push('uid=' + body.uid);
  return { problems, body, text };
}

// What one connection is sent of a batch: masked viewers unless logged in.
function batchFor(ws, messages) {
  return ws.uid === 0 ? messages.map(maskMessage) : messages;
}

// An answer of the platform's own (not one a control request asks for);
// nothing goes out while it is silent.
function reply(ws, data) {
  if (config.silent) return;
  state.last_reply_ms = nowMs();
  ws.send(data);
}

const sockets = new Set();
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

wss.on('connection', (ws, req, headerProblems) => {
  const conn = ++state.connections;
  state.open++;
  state.opens_ms.push(nowMs());
  state.header_checks.push(headerProblems);
  sockets.add(ws);
  log(`open ${conn} headers=${headerProblems.length ? headerProblems.join(',') : 'ok'}`);
  let authed = false;
  ws.on('message', (data, isBinary) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    if (!isBinary) {
      state.bad_frames.push({ conn, why: 'text' });
      return;
    }
    if (!authed) {
      authed = true;
      const { problems, body, text } = checkAuth(buf);
      const refused = problems.length === 0 && config.refuseAuths > 0;
      if (refused) config.refuseAuths--;
      state.auths.push({ conn, ok: problems.length === 0 && !refused, problems, refused, text,
        uid: body ? body.uid : null, t_ms: nowMs() });
      log(`auth ${conn} ${problems.length ? 'bad ' + problems.join(',') : refused ? 'refused' : 'ok'}`);
      if (problems.length) {
        // The platform drops a connection whose auth it cannot accept.
        ws.close(1000);
        return;
      }
      if (refused) {
        reply(ws, packet(Buffer.from('{"code":-101}'), 1, 8, 1));
        return;
      }
      ws.uid = body.uid;
      reply(ws, packet(Buffer.from('{"code":0}'), 1, 8, 1));
      if (config.closeOnAuth) {
        ws.close(1000);
        return;
      }
      if (ws.uid === 0) reply(ws, buildBatch([LOG_IN_NOTICE], 'brotli'));
      if (config.autoBatch) reply(ws, buildBatch(batchFor(ws, config.autoBatch), 'zlib'));
      return;
    }
    const ok = buf.equals(HEARTBEAT);
    state.heartbeats.push({ conn, t_ms: nowMs(), ok });
    log(`heartbeat ${conn} ${ok ? 'ok' : 'bad'}`);
    if (!ok) {
      state.bad_frames.push({ conn, why: 'not a heartbeat', hex: buf.subarray(0, 48).toString('hex') });
      return;
    }
    const popularity = Buffer.alloc(4);
    popularity.writeUInt32BE(4242, 0);
    reply(ws, packet(popularity, 1, 3, 1));
  });
  ws.on('close', () => {
    sockets.delete(ws);
    state.open--;
    state.closes_ms.push(nowMs());
    log(`close ${conn}`);
  });
  ws.on('error', () => {});
});

function hostList() {
  return config.hosts.map((h) => {
    const port = h === 'dead' ? deadPort : h === 'live' ? server.address().port : Number(h);
    const wss = h === 'live' && tlsServer ? tlsServer.address().port : port;
    return { host: '127.0.0.1', port, wss_port: wss, ws_port: port };
  });
}

function answerApi(req, res, kind, url) {
  const record = {
    kind, query: url.search, user_agent: req.headers['user-agent'] || '',
    cookie_names: Object.keys(cookiesOf(req)),
  };
  state.api_requests.push(record);
  log(`api ${kind} ${url.search}`);
  if (config.api === 'empty') return res.end();
  if (config.api === 'garbage') return res.end('<html>502 Bad Gateway</html>\x00{"data":');
  if (config.api === 'status500') {
    res.statusCode = 500;
    return res.end('{"code":-500}');
  }
  if (config.api === 'file') {
    const body = fs.readFileSync(config.files[kind]);
    if (kind === 'danmu') {
      try {
        const token = JSON.parse(body.toString('utf8')).data.token;
        if (typeof token === 'string') tokens.set(token, accountOf(req));
      } catch (e) {
        // not JSON: no token
      }
    }
    res.setHeader('Content-Type', 'application/json; charset=utf-8');
    return res.end(body);
  }
  const answer = (value) => {
    record.code = value.code;
    json(res, value);
  };
  if (kind === 'info') {
    // Refused without cookies since 2025.
    if (!req.headers.cookie) return answer({ code: -352, message: '-352', data: {} });
    const typed = url.searchParams.get('room_id');
    return answer({
      code: 0, msg: 'ok', message: 'ok',
      data: {
        room_info: { uid: config.anchorUid, room_id: config.realRoom, short_id: Number(typed) || 0,
          title: config.title, tags: config.banner, live_status: 1 },
        anchor_info: { base_info: { uname: config.uname, face: 'http://x/y.jpg' } },
        ad_banner_info: { data: [{ id: 1, title: config.banner }, { id: 2, title: config.banner + '\\' }] },
      },
    });
  }
  if (kind === 'room') {
    const typed = url.searchParams.get('room_id');
    return answer({
      code: 0, msg: 'ok', message: 'ok',
      data: { uid: config.anchorUid, room_id: config.realRoom, short_id: Number(typed) || 0,
        title: config.title, live_status: 1, description: config.banner },
    });
  }
  if (kind === 'master') {
    if (Number(url.searchParams.get('uid')) !== config.anchorUid) return answer({ code: 1, data: {} });
    return answer({ code: 0, data: { info: { uid: config.anchorUid, uname: config.uname }, room_id: config.realRoom } });
  }
  // The token: every rule of today must hold, else -352.
  const cookies = cookiesOf(req);
  const why = [];
  if (!currentBrowser(req.headers['user-agent'])) why.push('user-agent');
  if (!cookies.buvid3) why.push('buvid3');
  if (!signatureOk(url)) why.push('signature');
  if (why.length) {
    record.refused = why;
    return answer({ code: -352, message: '-352', ttl: 1, data: {} });
  }
  const uid = accountOf(req);
  const token = `fake-token-${uid}-${++tokenCount}`;
  tokens.set(token, uid);
  state.tokens_issued.push({ token, uid });
  return answer({
    code: 0, message: '0', ttl: 1,
    data: { group: 'live', business_id: 0, refresh_row_factor: 0.125, refresh_rate: 100, max_delay: 5000,
      token, host_list: hostList() },
  });
}

// The account answer: the signing keys always, the account only when logged in.
function answerNav(req, res) {
  state.nav_requests++;
  const wbi_img = {
    img_url: `https://i0.hdslb.com/bfs/wbi/${config.imgKey}.png`,
    sub_url: `https://i0.hdslb.com/bfs/wbi/${config.subKey}.png`,
  };
  const mid = accountOf(req);
  log(`nav ${mid}`);
  if (!mid) return json(res, { code: -101, message: '账号未登录', ttl: 1, data: { isLogin: false, wbi_img } });
  return json(res, { code: 0, message: '0', ttl: 1,
    data: { isLogin: true, mid, uname: config.accountUname, wbi_img } });
}

// The home page hands out buvid3 to whoever comes without one.
function answerHome(req, res) {
  state.home_requests++;
  log('home');
  const id = crypto.randomUUID().toUpperCase() + String(Math.floor(Math.random() * 1e5)).padStart(5, '0') + 'infoc';
  res.setHeader('Set-Cookie', [
    `buvid3=${id}; path=/; expires=Thu, 01 Jan 2099 00:00:00 GMT; domain=.bilibili.com`,
    'b_nut=1; path=/',
  ]);
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end('<!DOCTYPE html><title>運誠錦</title>');
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function json(res, value) {
  res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.end(JSON.stringify(value));
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (url.pathname === '/xlive/web-room/v1/index/getInfoByRoom') return answerApi(req, res, 'info', url);
    if (url.pathname === '/xlive/web-room/v1/index/getDanmuInfo') return answerApi(req, res, 'danmu', url);
    if (url.pathname === '/room/v1/Room/get_info') return answerApi(req, res, 'room', url);
    if (url.pathname === '/live_user/v1/Master/info') return answerApi(req, res, 'master', url);
    if (url.pathname === '/x/web-interface/nav') return answerNav(req, res);
    if (url.pathname === '/') return answerHome(req, res);
    if (url.pathname === '/control/state') {
      return json(res, { ...state, tls_port: tlsServer ? tlsServer.address().port : 0, dead_port: deadPort });
    }
    if (url.pathname === '/control/reset') {
      resetState();
      return json(res, { ok: true });
    }
    if (url.pathname === '/control/send') {
      const format = url.searchParams.get('format') || 'zlib';
      const messages = JSON.parse(await readBody(req));
      let bytes = 0;
      for (const ws of sockets) {
        const batch = buildBatch(batchFor(ws, messages), format);
        bytes = batch.length;
        ws.send(batch);
      }
      return json(res, { sent: sockets.size, bytes });
    }
    if (url.pathname === '/control/text') {
      for (const ws of sockets) ws.send(url.searchParams.get('body') || '{}');
      return json(res, { sent: sockets.size });
    }
    if (url.pathname === '/control/close') {
      const n = sockets.size;
      for (const ws of sockets) ws.close(1000);
      return json(res, { closed: n });
    }
    if (url.pathname === '/control/set') {
      const p = url.searchParams;
      if (p.has('api')) config.api = p.get('api');
      for (const kind of Object.keys(config.files)) {
        if (p.has(kind + '_file')) config.files[kind] = p.get(kind + '_file');
      }
      if (p.has('close_on_auth')) config.closeOnAuth = p.get('close_on_auth') === '1';
      if (p.has('silent')) config.silent = p.get('silent') === '1';
      if (p.has('banner')) config.banner = p.get('banner');
      if (p.has('auto_batch')) config.autoBatch = p.get('auto_batch') ? JSON.parse(p.get('auto_batch')) : null;
      if (p.has('real_room')) config.realRoom = Number(p.get('real_room'));
      if (p.has('sessdata')) config.sessdata = p.get('sessdata');
      if (p.has('mid')) config.mid = Number(p.get('mid'));
      if (p.has('account_uname')) config.accountUname = p.get('account_uname');
      if (p.get('rotate_keys') === '1') {
        config.imgKey = crypto.randomBytes(16).toString('hex');
        config.subKey = crypto.randomBytes(16).toString('hex');
      }
      if (p.has('min_chrome')) config.minChrome = Number(p.get('min_chrome'));
      if (p.has('hosts')) config.hosts = p.get('hosts').split(',');
      if (p.has('refuse_auths')) config.refuseAuths = Number(p.get('refuse_auths'));
      if (p.get('expire_tokens') === '1') tokens.clear();
      if (p.has('title')) config.title = p.get('title');
      if (p.has('uname')) config.uname = p.get('uname');
      return json(res, { ok: true });
    }
    res.statusCode = 404;
    res.end('not found');
  } catch (e) {
    res.statusCode = 400;
    res.end(String(e));
  }
}

function upgrade(req, socket, head) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/sub') {
    socket.destroy();
    return;
  }
  const problems = checkHeaders(req);
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req, problems));
}

// A self-signed certificate made now; the client under test skips the check.
function makeTlsServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-live-tls-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  const t = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, handle);
  fs.rmSync(dir, { recursive: true, force: true });
  t.on('upgrade', upgrade);
  return t;
}

const server = http.createServer(handle);
server.on('upgrade', upgrade);
const tlsServer = args.includes('--tls') ? makeTlsServer() : null;
// A port that was open a moment ago and is closed now: connects are refused.
let deadPort = 0;
const probe = net.createServer();
probe.listen(0, '127.0.0.1', () => {
  deadPort = probe.address().port;
  probe.close(() => {
    server.listen(Number(arg('--port', '0')), '127.0.0.1', () => {
      if (!tlsServer) return log(String(server.address().port));
      tlsServer.listen(0, '127.0.0.1', () => {
        log(`${server.address().port} ${tlsServer.address().port}`);
      });
    });
  });
});
process.on('SIGTERM', () => process.exit(0));
