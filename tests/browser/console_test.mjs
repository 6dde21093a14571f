// The status console in a real browser: QZTServer as shipped on a demo database in a folder of its own,
// driven in headless Chromium. The public default password is refused; the password generated at the first
// start (printed once) logs in, also right after a refused password for another user name, and is changed
// on 암호. Then it sees a client appear in 사용자 and
// move to 연결기록 when it leaves, switches the log, stops the server with the confirmation and starts it
// again, finds an action without the CSRF token refused, and ends the program with 종료하기. Screenshots of each page go to the folder
// given (they are how a person reviews the page).
//
// usage: node console_test.mjs QZTServer qzt-cli qzt-demodb qzt-scramble SCREENSHOT_FOLDER
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, copyFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import puppeteer from "puppeteer-core";

const [server, cli, demodb, scramble, shots] = process.argv.slice(2);
if (!shots) {
  console.error("usage: node console_test.mjs QZTServer qzt-cli qzt-demodb qzt-scramble SCREENSHOT_FOLDER");
  process.exit(2);
}
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const step = (text) => console.log(`-- ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A free port whose next port is free too (the liveness listener takes it).
async function freePortPair() {
  for (;;) {
    const port = await new Promise((resolve) => {
      const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const nextFree = await new Promise((resolve) => {
      const s = net.createServer().once("error", () => resolve(false)).listen(port + 1, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (nextFree && port < 65535) return port;
  }
}

async function waitFor(what, check, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const home = mkdtempSync(join(tmpdir(), "qzt-browser-"));
const children = [];
let browser;
try {
  const port = await freePortPair();
  const sc = (v) => execFileSync(scramble, [v]).toString().trim();
  execFileSync(demodb, [join(home, "demo.fdb")]);
  copyFileSync(join(repo, "demo", "BusinessObjects.json"), join(home, "BusinessObjects.json"));
  writeFileSync(join(home, "Environment.ini"),
    `[SYSTEM]\nDBDSPort=${sc("0")},${sc(String(port))}\nDBSession=2\nDBSvrIP=\nDBPathDB=${join(home, "demo.fdb")}\n` +
    `DBSvrID=${sc("SYSDBA")}\nDBSvrPW=${sc("masterkey")}\n`);
  mkdirSync(join(home, "etc"));
  writeFileSync(join(home, "etc", "QZTServer.ini"), "[ServerAdmin]\nPort=0\n[Security]\nLoginCheck=none\n");
  mkdirSync(shots, { recursive: true });

  step("QZTServer starts and names its console");
  const env = { ...process.env, QZT_HOME: home, QZT_LOCK_DIR: home, QZT_SETTINGS_DIR: join(home, "etc") };
  const qzt = spawn(server, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  children.push(qzt);
  let out = "";
  qzt.stdout.on("data", (d) => { out += d.toString(); });
  const consoleUrl = await waitFor("the console's address", () => (out.match(/console (http:\/\/\S+)/) || [])[1]);
  const generated = await waitFor("the generated console password",
    () => (out.match(/Console http:\S+: user "Vorn", generated password "([A-Za-z0-9]+)"/) || [])[1]);

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--lang=ko-KR"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 640, height: 520 });
  page.on("dialog", (d) => d.dismiss());  // no browser dialog is expected: confirmations are page dialogs

  const logIn = async (user, password) => {
    await page.goto(consoleUrl);
    await page.type("#user", user);
    await page.type("#password", password);
    await Promise.all([page.waitForNavigation(), page.click("#login")]);
  };
  const refusedShown = async () => {
    const error = await page.$eval("#error", (e) => e.textContent);
    if (!error.includes("Wrong user name or password")) throw new Error(`no refusal shown: ${error}`);
  };

  step("the public default password is refused");
  await logIn("Vorn", "Tbeq");
  await refusedShown();
  await page.screenshot({ path: join(shots, "console-login-refused.png") });

  step("a refused password for another user name does not hold up Vorn");
  await sleep(1100);  // the pause after Vorn's own refusal
  await logIn("mallory", "guess");
  await refusedShown();
  await logIn("Vorn", generated);
  await page.waitForFunction(() => document.querySelector("#ApplyButton").textContent === "서버 중지");
  await page.screenshot({ path: join(shots, "console-properties.png") });

  step("the password is changed on 암호, and the new one logs in");
  await page.click('#tabs button[data-page="PasswordPage"]');
  await page.type("#CurrentPassword", generated);
  await page.type("#NewPassword", "a-new-console-password");
  await page.type("#NewPassword2", "a-new-console-password");
  await page.click("#PasswordButton");
  await page.waitForFunction(() => document.querySelector("#PasswordResult").textContent === "Password changed.");
  await page.screenshot({ path: join(shots, "console-password.png") });
  await Promise.all([page.waitForNavigation(), page.click('form[action="/logout"] button')]);
  await logIn("Vorn", generated);
  await refusedShown();
  await sleep(1100);
  await logIn("Vorn", "a-new-console-password");
  await page.waitForFunction(() => document.querySelector("#ApplyButton").textContent === "서버 중지");

  step("an action without the CSRF token is refused");
  const withoutToken = await page.evaluate(async () =>
    (await fetch("/api/log", { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: "on=1" })).status);
  if (withoutToken !== 403) throw new Error(`an action without the token answered ${withoutToken}`);

  step("a client appears in 사용자");
  const cliArgs = ["--port", String(port), "--user", "kim", "--app", "POS", "listen", "Items"];
  const client = spawn(cli, cliArgs, { stdio: "ignore" });
  children.push(client);
  await page.click('#tabs button[data-page="ActiveUserPage"]');
  await page.waitForFunction(() => [...document.querySelectorAll("#DBGridUsers tbody td")].some((td) => td.textContent === "kim"),
                             { timeout: 15000 });
  await page.screenshot({ path: join(shots, "console-users.png") });

  step("and moves to 연결기록 when it leaves");
  client.kill("SIGTERM");
  await page.click('#tabs button[data-page="UserHistory"]');
  await page.waitForFunction(() => [...document.querySelectorAll("#DBGridUsersHistory tbody td")].some((td) => td.textContent === "kim"),
                             { timeout: 15000 });
  await page.screenshot({ path: join(shots, "console-history.png") });

  step("the log switch");
  await page.click('#tabs button[data-page="PropPage"]');
  await page.click("#LogCheckBox");
  await waitFor("the log switch on", async () => (await page.evaluate(async () => (await (await fetch("/api/state")).json()).log)));
  // A request to log something: a select by the client.
  execFileSync(cli, ["--port", String(port), "--user", "lee", "select", "select count(*) from items"]);
  await page.click('#tabs button[data-page="LogTab"]');
  await page.waitForFunction(() => document.querySelector("#LogMemo").textContent.includes("Connected: 127.0.0.1"), { timeout: 15000 });
  await page.screenshot({ path: join(shots, "console-log.png") });

  step("a stop with a client connected asks first; 예 stops, the button starts again");
  const holder = spawn(cli, ["--port", String(port), "--user", "park", "listen", "Items"], { stdio: "ignore" });
  children.push(holder);
  await page.click('#tabs button[data-page="ActiveUserPage"]');
  await page.waitForFunction(() => [...document.querySelectorAll("#DBGridUsers tbody td")].some((td) => td.textContent === "park"),
                             { timeout: 15000 });
  await page.click('#tabs button[data-page="PropPage"]');
  await page.click("#ApplyButton");
  await page.waitForSelector("#confirm[open]");
  const question = await page.$eval("#confirmText", (e) => e.textContent);
  if (!question.includes("접속된 사용자들이 있습니다")) throw new Error(`unexpected question: ${question}`);
  await page.screenshot({ path: join(shots, "console-confirm-stop.png") });
  await page.click("#confirmYes");
  await page.waitForFunction(() => document.querySelector("#ApplyButton").textContent === "서버 시작", { timeout: 15000 });
  await page.waitForFunction(() => document.querySelector("#StatusBar").textContent.startsWith("중지 시간: "));
  await page.screenshot({ path: join(shots, "console-stopped.png") });
  await page.click("#ApplyButton");
  await page.waitForFunction(() => document.querySelector("#ApplyButton").textContent === "서버 중지", { timeout: 15000 });

  step("종료하기 ends the program");
  for (const c of children) if (c !== qzt && c.exitCode === null) c.kill("SIGTERM");
  await page.waitForFunction(() => document.querySelector("#DBGridUsers tbody").rows.length === 0, { timeout: 15000 });
  const exited = new Promise((resolve) => (qzt.exitCode !== null ? resolve(qzt.exitCode) : qzt.on("exit", resolve)));
  await page.click("#miClose");
  const code = await exited;
  if (code !== 0) throw new Error(`QZTServer exited with ${code}`);
  console.log(`console test passed; screenshots in ${shots}`);
} catch (e) {
  console.error(`console test failed: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
