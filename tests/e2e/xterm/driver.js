'use strict';
// Runs a headless xterm.js terminal as a test oracle: the test feeds it the
// bytes a program wrote to its terminal and reads back what a user of
// xterm.js would see.
//
//   node driver.js [OUT] [UNICODE11]
//
// OUT is the directory build.sh compiled into (else $XTERM_HEADLESS_DIR);
// UNICODE11 is the unicode11 addon bundle (else $XTERM_UNICODE11, else
// Debian's node-xterm path).
//
// One message a line on stdin, each handled only once the one before it is
// done, so a test never races the parser:
//   new <cols> <rows>       -> ok
//   feed <base64 bytes>     -> ok, once the terminal has processed the bytes
//   resize <cols> <rows>    -> ok
//   dump                    -> dump <cursorX> <cursorY> <baseY> <count>, then
//                              <count> lines `line <base64 text>`: every line
//                              of the active buffer, scrollback first, blanks
//                              at the end left out; cursorY is the row in the
//                              viewport, baseY the number of lines above it;
//                              cursorX equals cols while a wrap is pending
// Any malformed or failing message  -> error <text>, and the driver goes on.
// What the terminal sends back to the program (replies to queries such as
// ESC [ 6 n) comes as `answer <base64 bytes>`; an answer caused by a feed is
// always written before that feed's ok.

const path = require('path');
const readline = require('readline');

const moduleDir = process.argv[2] || process.env.XTERM_HEADLESS_DIR;
const unicode11Path = process.argv[3] || process.env.XTERM_UNICODE11 ||
  '/usr/share/nodejs/xterm-addon-unicode11/lib/xterm-addon-unicode11.js';
if (!moduleDir) {
  process.stderr.write('driver.js: no module directory (argv[2] or XTERM_HEADLESS_DIR)\n');
  process.exit(2);
}
// A test that cannot start its oracle should say why in one line.
function load(file, what) {
  try {
    return require(file);
  } catch (e) {
    process.stderr.write(`driver.js: cannot load ${what} from ${file}: ${e.message.split('\n')[0]}\n`);
    process.exit(2);
  }
}
const { Terminal } = load(path.resolve(moduleDir, 'node_modules/headless/public/Terminal.js'),
  'the headless terminal (built by build.sh)');
const { Unicode11Addon } = load(path.resolve(unicode11Path), 'the unicode11 addon');

// Enough history that a test can see everything a run pushed off the screen.
const SCROLLBACK = 1000;

let term = null;

function send(line) {
  process.stdout.write(line + '\n');
}

function parseSize(args) {
  if (args.length !== 2 || !args.every((a) => /^[1-9][0-9]*$/.test(a))) {
    throw new Error('expected <cols> <rows>, got: ' + args.join(' '));
  }
  return args.map(Number);
}

function requireTerminal() {
  if (!term) throw new Error('no terminal yet: send "new <cols> <rows>" first');
  return term;
}

function create(args) {
  if (term) throw new Error('terminal already created');
  const [cols, rows] = parseSize(args);
  term = new Terminal({ cols, rows, scrollback: SCROLLBACK, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  // Wide characters such as U+26A1 take two columns only from Unicode 9 on;
  // xterm.js defaults to Unicode 6 widths, unlike current terminals.
  term.unicode.activeVersion = '11';
  if (term.unicode.activeVersion !== '11') throw new Error('Unicode 11 widths did not activate');
  // Both fire synchronously while the parser handles the query, that is
  // before the write callback, which gives the answer-before-ok order.
  term.onData((data) => send('answer ' + Buffer.from(data, 'utf8').toString('base64')));
  // Some mouse reports are raw bytes, one a character.
  term.onBinary((data) => send('answer ' + Buffer.from(data, 'latin1').toString('base64')));
  send('ok');
}

function feed(args) {
  const t = requireTerminal();
  if (args.length > 1) throw new Error('expected one base64 argument');
  const b64 = args[0] || '';
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 !== 0) {
    throw new Error('malformed base64');
  }
  const bytes = new Uint8Array(Buffer.from(b64, 'base64'));
  return new Promise((resolve) => t.write(bytes, () => { send('ok'); resolve(); }));
}

function resize(args) {
  const [cols, rows] = parseSize(args);
  requireTerminal().resize(cols, rows);
  send('ok');
}

function dump(args) {
  if (args.length) throw new Error('dump takes no argument');
  const buf = requireTerminal().buffer.active;
  send(`dump ${buf.cursorX} ${buf.cursorY} ${buf.baseY} ${buf.length}`);
  for (let i = 0; i < buf.length; i++) {
    send('line ' + Buffer.from(buf.getLine(i).translateToString(true), 'utf8').toString('base64'));
  }
}

const handlers = { new: create, feed, resize, dump };

async function handle(line) {
  const [cmd, ...args] = line.trim().split(/ +/);
  if (!cmd) return;
  const handler = handlers[cmd];
  try {
    if (!handler) throw new Error('unknown message: ' + cmd);
    await handler(args);
  } catch (e) {
    send('error ' + String(e && e.message || e).replace(/\n/g, ' '));
  }
}

// Messages are handled strictly one after the other: a resize or dump must
// not overtake a feed whose bytes the parser has not finished.
let queue = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => { queue = queue.then(() => handle(line)); });
rl.on('close', () => { queue.then(() => { if (term) term.dispose(); }); });
