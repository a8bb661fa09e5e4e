// A fake of the live platform's account services for Lumora's tests: the web
// QR login (generate, then poll until confirmed) and the main API's "nav"
// answer telling whose login a Cookie header is, on one plain HTTP port of
// 127.0.0.1.
//
//   node fake_passport.js [--steps 86101,86090,0] [--uname NAME] [--mid N]
//                         [--account SESSDATA=NAME ...] [--port P]
//
// Prints its port as the ready line. Each poll of a code answers the next of
// --steps (the last one repeats): 86101 not scanned, 86090 scanned, 86038
// expired, 0 confirmed, "500" an HTTP 500, "garbage" a body that is no JSON.
// The confirming answer sets SESSDATA (in the platform's encoded form, with
// "%2C" and "%2A"), bili_jct, DedeUserID, DedeUserID__ckMd5 and sid; nav then
// knows that SESSDATA as --uname. --account adds SESSDATA values nav knows
// (as they arrive in the Cookie header). A browser-like User-Agent is required
// of every request, as the platform does (-352 otherwise).
//
// GET /control/state answers what the client did: {generated, polls,
// navCookies, userAgents, issued} where issued holds the cookie values handed
// out, so a test can look for them in the program's output.
'use strict';

const http = require('http');
const crypto = require('crypto');

const args = process.argv.slice(2);
function arg(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
function allArgs(name) {
  const out = [];
  for (let i = 0; i + 1 < args.length; ++i) if (args[i] === name) out.push(args[i + 1]);
  return out;
}

const steps = arg('--steps', '86101,86090,0').split(',');
const uname = arg('--uname', '運誠錦測試');
const mid = Number(arg('--mid', '4815162342'));
const accounts = new Map();
for (const a of allArgs('--account')) {
  const eq = a.indexOf('=');
  accounts.set(a.slice(0, eq), { uname: a.slice(eq + 1), mid });
}

const state = { generated: 0, polls: 0, navCookies: [], userAgents: [], issued: {} };
const codes = new Map();  // qrcode_key -> polls answered

const POLL_TEXTS = { 0: '', 86101: '未扫码', 86090: '二维码已扫码未确认', 86038: '二维码已失效' };

function send(res, status, body, headers = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  res.writeHead(status, Object.assign({ 'Content-Type': 'application/json; charset=utf-8',
                                        'Content-Length': bytes.length }, headers));
  res.end(bytes);
}

function cookieOf(header, name) {
  for (const piece of (header || '').split(';')) {
    const eq = piece.indexOf('=');
    if (eq > 0 && piece.slice(0, eq).trim() === name) return piece.slice(eq + 1).trim();
  }
  return '';
}

function issueCookies() {
  const hex = (n) => crypto.randomBytes(n).toString('hex');
  const expiry = Math.floor(Date.now() / 1000) + 180 * 86400;
  const issued = {
    SESSDATA: `${hex(4)}%2C${expiry}%2C${hex(3)}%2A${hex(12)}`,
    bili_jct: hex(16),
    DedeUserID: String(mid),
    DedeUserID__ckMd5: hex(8),
    sid: hex(4),
  };
  state.issued = issued;
  accounts.set(issued.SESSDATA, { uname, mid });
  const attributes = '; Path=/; Domain=bilibili.com; Expires=Wed, 10 Jun 2027 00:00:00 GMT';
  const headers = Object.entries(issued).map(([k, v]) =>
    `${k}=${v}${attributes}${k === 'SESSDATA' ? '; HttpOnly; Secure' : ''}`);
  const query = Object.entries(issued).map(([k, v]) => `${k}=${v}`).join('&');
  return { headers, url: `https://passport.biligame.com/x/passport-login/web/crossDomain?${query}` };
}

const WBI_IMG = {
  img_url: 'https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png',
  sub_url: 'https://i0.hdslb.com/bfs/wbi/4932caff0ff746eab6f01bf08b70ac45.png',
};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const ua = req.headers['user-agent'] || '';
  if (url.pathname === '/control/state') return send(res, 200, state);
  state.userAgents.push(ua);
  if (!/^Mozilla\/5\.0 .*(Chrome|Firefox|Safari)\//.test(ua)) {
    return send(res, 200, { code: -352, message: '-352', ttl: 1 });
  }
  if (url.pathname === '/x/passport-login/web/qrcode/generate') {
    state.generated += 1;
    const key = crypto.randomBytes(16).toString('hex');
    codes.set(key, 0);
    console.log(`generated ${key}`);
    return send(res, 200, { code: 0, message: '0', ttl: 1, data: {
      url: `https://account.bilibili.com/h5/account-pc/login/scan-web?qrcode_key=${key}&navigation=`,
      qrcode_key: key } });
  }
  if (url.pathname === '/x/passport-login/web/qrcode/poll') {
    state.polls += 1;
    const key = url.searchParams.get('qrcode_key') || '';
    if (!codes.has(key)) {
      return send(res, 200, { code: 0, message: '0', data: { url: '', refresh_token: '', timestamp: 0,
                                                              code: 86038, message: POLL_TEXTS[86038] } });
    }
    const n = codes.get(key);
    codes.set(key, n + 1);
    const step = steps[Math.min(n, steps.length - 1)];
    console.log(`poll ${step}`);
    if (step === '500') return send(res, 500, Buffer.from('oops'));
    if (step === 'garbage') return send(res, 200, Buffer.from([0x7b, 0xff, 0x5c, 0x22]));
    const code = Number(step);
    if (code !== 0) {
      return send(res, 200, { code: 0, message: '0', data: { url: '', refresh_token: '', timestamp: 0,
                                                              code, message: POLL_TEXTS[code] || '' } });
    }
    const { headers, url: crossUrl } = issueCookies();
    return send(res, 200, { code: 0, message: '0', data: { url: crossUrl, refresh_token: crypto.randomBytes(16).toString('hex'),
                                                            timestamp: Date.now(), code: 0, message: '' } },
                { 'Set-Cookie': headers });
  }
  if (url.pathname === '/x/web-interface/nav') {
    const sessdata = cookieOf(req.headers.cookie, 'SESSDATA');
    state.navCookies.push(req.headers.cookie || '');
    const account = accounts.get(sessdata);
    if (!account) {
      return send(res, 200, { code: -101, message: '账号未登录', ttl: 1,
                              data: { isLogin: false, wbi_img: WBI_IMG } });
    }
    return send(res, 200, { code: 0, message: '0', ttl: 1, data: {
      isLogin: true, mid: account.mid, uname: account.uname, wbi_img: WBI_IMG } });
  }
  send(res, 404, { code: -404, message: '啥都木有' });
});

server.listen(Number(arg('--port', '0')), '127.0.0.1', () => {
  console.log(String(server.address().port));
});
process.on('SIGTERM', () => process.exit(0));
