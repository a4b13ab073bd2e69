// The demo operator site in a real browser: Debian's chromium, driven by
// playwright-core, against the service running the demo project (the test
// runner of the service in the foreground, with the simulated boiler device).
//   node hmi_browser_test.js <brovane_foreground> <demo_device> <source dir> <artifact dir>
// Exit code 77 (a skip for CTest) only when the system has no chromium.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const http = require('http');
const { spawn } = require('child_process');

const CHROMIUM = '/usr/bin/chromium';
const SKIP = 77;
const WAIT_MS = 15000;
const ARCHIVE_DAY = { y: '2020', m: '01', d: '15' };

const [runner, demoDevice, sourceDir, artifactDir] = process.argv.slice(2);
if (!fs.existsSync(CHROMIUM)) {
  console.log('SKIP: no chromium at ' + CHROMIUM);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core')));
} catch (e) {
  console.error('playwright-core is not installed: run scripts/setup-web-client.sh');
  process.exit(1);
}

const children = [];
let workDir = null;

function cleanUp() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

const t0 = Date.now();
async function waitFor(what, check, ms = WAIT_MS) {
  const end = Date.now() + ms;
  if (process.env.HMI_TEST_TRACE) console.log(((Date.now() - t0) / 1000).toFixed(1) + ' s: ' + what);
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) { last = e; }
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what + ' (last: ' + last + ')');
}

// One request to the HMI outside the browser, as a forger would send it.
function request(port, method, document, user, password, body) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (user !== undefined) headers.Authorization = basicAuth({ user, password });
    const req = http.request({ host: '127.0.0.1', port, method, path: document, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function basicAuth(who) {
  return 'Basic ' + Buffer.from(who.user + ':' + who.password).toString('base64');
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function replaceLine(text, from, to) {
  const re = new RegExp('^' + from + '(\\r?)$', 'm');
  check(re.test(text), 'no line ' + from);
  return text.replace(re, to + '$1');
}

async function prepareProgramDir(ports, passwords) {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brovane-hmi-'));
  const demo = path.join(sourceDir, 'demo');
  const site = path.join(demo, 'web_main');
  check(fs.existsSync(path.join(site, 'js', 'angular.min.js')),
    'client libraries missing in demo/web_main: run scripts/setup-web-client.sh');
  fs.cpSync(site, path.join(workDir, 'web_main'), { recursive: true });
  let project = fs.readFileSync(path.join(demo, 'main.gpr'), 'latin1');
  // The ports the test does not use are the kernel's choice.
  project = replaceLine(project, '5020', '0');
  project = replaceLine(project, '2404', '0');
  project = replaceLine(project, '8081', String(ports.site));
  project = replaceLine(project, '8080', String(ports.hmi));
  project = replaceLine(project, '4840', '0');
  project = project.replace('@HMI_PASSWORD@', passwords.operator)
    .replace('@VIEWER_PASSWORD@', passwords.viewer).replace('@SITE_PASSWORD@', passwords.site);
  fs.writeFileSync(path.join(workDir, 'main.gpr'), project, 'latin1');
  const devices = replaceLine(fs.readFileSync(path.join(demo, 'Modbus.cfg'), 'latin1'), '5502',
    String(ports.device));
  fs.writeFileSync(path.join(workDir, 'Modbus.cfg'), devices, 'latin1');
  fs.copyFileSync(path.join(demo, 'cnf.ini'), path.join(workDir, 'cnf.ini'));
  // A past day's archive for the chart: the two archived measurements.
  const day = path.join(workDir, 'history', ARCHIVE_DAY.y, ARCHIVE_DAY.m, ARCHIVE_DAY.d);
  fs.mkdirSync(day, { recursive: true });
  const archive = '"Время";"Температура котла";"Уставка температуры";\r\n' +
    '10:00:00;61.5;70;\r\n10:10:00;63.25;72;\r\n10:20:00;64;72;\r\n';
  fs.writeFileSync(path.join(day, 'archiv.csv'), Buffer.from(toCp1251(archive)));
}

// Windows-1251 bytes of a text of ASCII and Cyrillic letters (the project's files).
function toCp1251(text) {
  const out = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) out.push(c);
    else if (c >= 0x410 && c <= 0x44F) out.push(c - 0x410 + 0xC0);
    else if (c === 0x401) out.push(0xA8);
    else if (c === 0x451) out.push(0xB8);
    else throw new Error('no Windows-1251 byte for ' + ch);
  }
  return out;
}

function start(program, args, output = 'inherit') {
  const child = spawn(program, args, { stdio: ['ignore', output, 'inherit'] });
  children.push(child);
  return child;
}

// The demo device on a port it takes itself, read from the line it prints.
function startDevice() {
  const device = start(demoDevice, ['0'], 'pipe');
  let printed = '';
  device.stdout.on('data', (bytes) => { printed += bytes; });
  return waitFor('the demo device', async () => {
    const port = /Modbus TCP on 127\.0\.0\.1:(\d+)/.exec(printed);
    check(device.exitCode === null, 'demo_device ended: ' + printed);
    return port && Number(port[1]);
  });
}

// How the service's log says that a port it was given is taken.
const PORT_TAKEN = /Could not bind socket|Address already in use/;
const STARTS = 5;

// The service on the demo project. The two web ports must be given in the
// project: they are picked free beforehand, and another test of a parallel
// run may take one before the service binds it. Its start then logs that
// it could not bind, and it is started again on other ports. Returns the
// HMI's port once it answers.
async function startService(devicePort, passwords, op) {
  for (let attempt = 1; ; ++attempt) {
    const ports = { hmi: await freePort(), site: await freePort(), device: devicePort };
    await prepareProgramDir(ports, passwords);
    const service = start(runner, [workDir]);
    const log = path.join(workDir, 'log_service.txt');
    const state = await waitFor('the HMI', async () => {
      if (fs.existsSync(log) && PORT_TAKEN.test(fs.readFileSync(log, 'latin1'))) return 'taken';
      return (await request(ports.hmi, 'GET', '/1.json', op.user, op.password)).status === 200 && 'up';
    });
    if (state === 'up') return ports.hmi;
    check(attempt < STARTS, 'a port was taken at each of ' + STARTS + ' starts');
    service.kill('SIGKILL');
    await new Promise((resolve) => service.once('exit', resolve));
    fs.rmSync(workDir, { recursive: true, force: true });
  }
}

async function value(port, auth, name) {
  const reply = await request(port, 'GET', '/getval.json?val[]=' + name, auth.user, auth.password);
  check(reply.status === 200, 'getval answered ' + reply.status);
  return JSON.parse(reply.body).val[name];
}

// A value of any variable, by its name as the browser writes it.
async function valueOfAll(port, auth, name) {
  const reply = await request(port, 'GET', '/all.json', auth.user, auth.password);
  check(reply.status === 200, 'all.json answered ' + reply.status);
  return JSON.parse(reply.body).val[name];
}

async function journal(port, auth) {
  const reply = await request(port, 'GET', '/reg.json', auth.user, auth.password);
  return JSON.parse(reply.body).map((e) => e['Событие']).join('\n');
}

// A page of another origin frames the scheme, as a clickjacking page would,
// in a browser that holds the operator's credentials: the HMI must not show
// inside the frame, so no click meant for the foreign page lands on it.
async function framedByAnotherSite(browser, base, op) {
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><html><body><iframe id="hmi" src="' + base + '/" ' +
      'onload="window.framed = true" width="900" height="600"></iframe></body></html>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  const context = await browser.newContext({ httpCredentials: { username: op.user, password: op.password } });
  try {
    const page = await context.newPage();
    const replies = [];
    page.on('response', (r) => { if (r.url() === base + '/') replies.push(r); });
    await page.goto('http://127.0.0.1:' + foreign.address().port + '/');
    await page.waitForFunction(() => window.framed === true, null, { timeout: WAIT_MS });
    // The HMI did answer the frame's request (with the operator's
    // credentials), and refused to be shown there.
    const served = replies.find((r) => r.status() === 200);
    check(served !== undefined, 'the framed HMI was not asked: ' + replies.map((r) => r.status()).join());
    check(served.headers()['x-frame-options'] === 'DENY', 'X-Frame-Options ' + served.headers()['x-frame-options']);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    let shown = 0;
    try {
      shown = await frame.locator('#PumpRun_on').count();
    } catch (e) {
      shown = 0;  // a blocked frame holds the browser's error page, which cannot be searched
    }
    check(shown === 0, 'the HMI shows inside a frame of another site');
    fs.mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'hmi_framed.png') });
  } finally {
    await context.close();
    foreign.close();
  }
}

async function main() {
  const op = { user: 'operator', password: 'op-' + process.pid };
  const viewer = { user: 'viewer', password: 'view-' + process.pid };
  const port = await startService(await startDevice(), { operator: op.password,
    viewer: viewer.password, site: 'site-' + process.pid }, op);

  // Wrong credentials, in and out of the browser.
  for (const [user, password] of [[undefined, undefined], ['operator', 'wrong'], ['Operator', op.password]]) {
    const refused = await request(port, 'GET', '/', user, password);
    check(refused.status === 401, 'credentials ' + user + ' got ' + refused.status);
    check(/^Basic realm="ZuvuDivev\. Enter your password "$/.test(refused.headers['www-authenticate']),
      'challenge ' + refused.headers['www-authenticate']);
  }

  if (process.env.HMI_TEST_TRACE) console.log(((Date.now() - t0) / 1000).toFixed(1) + ' s: HMI up');
  const browser = await chromium.launch({ executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  try {
    if (process.env.HMI_TEST_TRACE) console.log(((Date.now() - t0) / 1000).toFixed(1) + ' s: browser up');
    const base = 'http://127.0.0.1:' + port;
    const wrong = await browser.newContext({ httpCredentials: { username: 'operator', password: 'x' } });
    check((await wrong.request.get(base + '/1.json')).status() === 401, 'feed without the right password');
    await wrong.close();

    // Live values on the scheme.
    // One page for both users (a new page costs chromium seconds): each
    // request of the page carries the credentials of the user acting now.
    const context = await browser.newContext();
    const page = await context.newPage();
    const actAs = (who) => page.setExtraHTTPHeaders({ Authorization: basicAuth(who) });
    await actAs(op);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Console errors too: AngularJS reports a binding it cannot read there.
    // Two 404s are by design and reported by the browser as failed loads: a
    // day without an archive, and the icon that the browser asks for by
    // itself (the site serves no .ico).
    const expected404 = /\/chart\.json|\/favicon\.ico$/;
    page.on('console', (m) => {
      if (m.type() !== 'error' || expected404.test(m.location().url || '')) return;
      errors.push('console: ' + m.text() + ' at ' + (m.location().url || ''));
    });
    const missing = [];
    page.on('response', (r) => {
      if (r.status() >= 400 && !expected404.test(r.url())) missing.push(r.status() + ' ' + r.url());
    });
    await page.goto(base + '/');
    const tempText = page.locator('#temp_text');
    const first = await waitFor('a temperature', async () => {
      const t = await tempText.textContent();
      return /\d+(\.\d+)? °C/.test(t) ? t : null;
    });
    await waitFor('the temperature to change', async () => (await tempText.textContent()) !== first);
    // The animation rule colours the boiler by its temperature.
    await waitFor('the boiler colour', async () =>
      (await page.locator('#boiler_body').evaluate((e) => getComputedStyle(e).fill)) !== 'rgb(192, 192, 192)');

    // A command: click the pump, confirm in the dialog.
    const pumpOpacity = () => page.locator('#PumpRun_on').evaluate((e) => getComputedStyle(e).opacity);
    for (const [button, wanted, word, opacity] of [['#btn-off', 0, 'Отключить', '0'],
      ['#btn-on', 1, 'Включить', '1']]) {
      await page.locator('#PumpRun_on').click();
      await page.locator('#dialog-confirm').waitFor({ state: 'visible' });
      await page.locator(button).click();
      await waitFor('the pump at ' + wanted, async () => (await value(port, op, 'PumpRun')) === wanted);
      await waitFor('the command in the journal', async () =>
        (await journal(port, op)).includes('Насос работает Команда ' + word));
      await waitFor('the pump shown at ' + wanted, async () => (await pumpOpacity()) === opacity);
    }
    // A set-point through the number dialog.
    await page.locator('#Setpoint').click();
    await page.locator('#dialog-ti').waitFor({ state: 'visible' });
    await page.locator('#nameti').fill('75');
    await page.locator('#btn-write').click();
    await waitFor('the set-point', async () => (await value(port, op, 'Setpoint')) === 75);
    await waitFor('the set-point shown', async () => (await page.locator('#Setpoint').textContent()).startsWith('75'));
    // A variable with a Cyrillic name shows its value and takes a command.
    const power = page.locator('[id="Мощность"]');
    await waitFor('the burner power shown', async () => (await power.textContent()).startsWith('60'));
    await power.click();
    await page.locator('#dialog-ti').waitFor({ state: 'visible' });
    check((await page.locator('#labelti').textContent()) === 'Мощность горелки', 'dialog of the power');
    await page.locator('#nameti').fill('55');
    await page.locator('#btn-write').click();
    await waitFor('the burner power', async () => (await valueOfAll(port, op, 'Мощность')) === '55');
    await waitFor('the burner power shown at 55', async () => (await power.textContent()).startsWith('55'));
    fs.mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'hmi_scheme.png') });
    check(errors.length === 0, 'script errors on the scheme page: ' + errors.join('; '));

    // A user without the control right: no dialog, and a forged post changes nothing.
    const viewPage = page;
    await actAs(viewer);
    await viewPage.goto(base + '/');
    await viewPage.locator('#PumpRun_on').waitFor();
    // The page's feed clears the note at its next answer (once a second), which
    // a loaded machine can let pass between two looks: record every text it takes.
    await viewPage.evaluate(() => {
      const label = document.getElementById('label_err');
      window.labelTexts = [label.textContent];
      new MutationObserver(() => window.labelTexts.push(label.textContent))
        .observe(label, { childList: true, characterData: true, subtree: true });
    });
    await viewPage.locator('#PumpRun_on').click();
    await waitFor('the refusal note', async () =>
      (await viewPage.evaluate(() => window.labelTexts)).includes('Нет прав на управление'));
    check(await viewPage.locator('.ui-dialog:visible').count() === 0, 'a dialog opened for the viewer');
    const forged = await request(port, 'POST', '/control.php', viewer.user, viewer.password, 'PumpRun&0');
    check(forged.status === 200, 'forged post answered ' + forged.status);
    check((await value(port, op, 'PumpRun')) === 1, 'the forged post reached the variable');
    // A page the viewer may not open: head and menu, no drawing.
    const forbidden = await viewPage.goto(base + '/boiler.html');
    check(forbidden.status() === 200, 'forbidden page answered ' + forbidden.status());
    check(await viewPage.locator('svg').count() === 0, 'the viewer sees the drawing of boiler.html');
    check(await viewPage.locator('button', { hasText: 'Главная' }).count() === 1, 'no menu for the viewer');

    // An alarm appears in the alarm list and is acknowledged.
    await actAs(op);
    const raised = await request(port, 'POST', '/control.php', op.user, op.password, 'PumpFault&1');
    check(raised.status === 200, 'raising post answered ' + raised.status);
    await page.goto(base + '/alarms.html');
    const row = page.locator('#alarms tr.alarm', { hasText: 'Авария насоса' });
    await waitFor('the alarm', async () => (await row.count()) === 1 &&
      (await row.getAttribute('class')).includes('not-acknowledged'));
    await page.locator('#kvitir').click();
    await waitFor('the acknowledgement', async () => (await row.count()) === 1 &&
      !(await row.getAttribute('class')).includes('not-acknowledged'));

    // The chart of a day draws both archived measurements.
    await page.goto(base + '/chart.html');
    await page.locator('#names input').nth(1).waitFor();
    await page.evaluate((d) => {
      $('#day').datepicker('setDate', new Date(Number(d.y), Number(d.m) - 1, Number(d.d)));
      load();
    }, ARCHIVE_DAY);
    const drawn = await waitFor('the chart of both measurements', async () => {
      const labels = await page.evaluate(() => (window.chart ?
        window.chart.data.datasets.filter((d) => d.data.length === 3).map((d) => d.label) : []));
      return labels.length === 2 ? labels : null;
    });
    check(drawn.join() === 'Температура котла,Уставка температуры', 'chart datasets ' + drawn.join());

    // The pages the configuration site shares with the HMI, styled, with
    // menu links that lead somewhere.
    for (const shared of ['/alarm.php', '/cli.php', '/arch.php']) {
      await page.goto(base + shared);
      const links = await page.locator('nav a').evaluateAll((as) => as.map((a) => a.href));
      check(links.length >= 4, shared + ' has menu links ' + links.join());
      for (const link of links) {
        const reply = await context.request.get(link, { headers: { Authorization: basicAuth(op) } });
        check(reply.status() === 200, shared + ': ' + link + ' answered ' + reply.status());
      }
      check(await page.locator('body').evaluate((b) => getComputedStyle(b).fontFamily) === 'sans-serif',
        shared + ' without its style sheet');
    }
    check(missing.length === 0, 'missing files: ' + missing.join('; '));
    check(errors.length === 0, 'script errors: ' + errors.join('; '));
    await framedByAnotherSite(browser, base, op);
  } finally {
    await browser.close();
  }
}

const started = Date.now();
main().then(() => {
  cleanUp();
  console.log('HMI browser test passed in ' + ((Date.now() - started) / 1000).toFixed(1) + ' s');
  process.exit(0);
}, (e) => {
  cleanUp();
  console.error('HMI browser test failed: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
