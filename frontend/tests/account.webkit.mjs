// Sign-in and updates in the application's own engine, against loopback
// stand-ins of the account service (OpenID Connect) and of the update server.
//
// Usage: node account.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryFromArgs, startApp, until, sleep } from "./harness.mjs";

const binary = binaryFromArgs();

// A loopback OpenID Connect provider: discovery, user info, token renewal and revocation.
async function startProvider() {
  const p = { accessTokens: new Map([["access-good", "user-1"]]), refreshTokens: new Set(["refresh-good"]), requests: [] };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      p.requests.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
      const json = (status, v) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(v));
      };
      const base = p.url;
      if (req.url === "/.well-known/openid-configuration")
        return json(200, { issuer: base, userinfo_endpoint: `${base}/userinfo`, token_endpoint: `${base}/token`, revocation_endpoint: `${base}/revoke` });
      if (req.url === "/userinfo") {
        const token = (req.headers.authorization || "").replace(/^Bearer /, "");
        const sub = p.accessTokens.get(token);
        return sub ? json(200, { sub, email: `${sub}@example.org` }) : json(401, { error: "invalid_token" });
      }
      if (req.url === "/token") {
        const f = new URLSearchParams(body);
        if (!p.refreshTokens.has(f.get("refresh_token"))) return json(400, { error: "invalid_grant" });
        return json(200, { access_token: "access-good", refresh_token: f.get("refresh_token"), expires_in: 3600 });
      }
      if (req.url === "/revoke") return json(200, {});
      json(404, {});
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  p.url = `http://127.0.0.1:${server.address().port}`;
  p.close = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
  return p;
}

// A stand-in browser: the desktop opens web links with it, and it only notes them.
const browserFiles = {
  "data/applications/vellacor-test-browser.desktop":
    "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n" +
    "Exec=sh -c 'echo \"$0\" >> \"$HOME/opened.txt\"' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  "config/mimeapps.list":
    "[Default Applications]\nx-scheme-handler/http=vellacor-test-browser.desktop\nx-scheme-handler/https=vellacor-test-browser.desktop\n",
};

let provider;
let app;
let updates;

// Hands a link to the running instance the way the desktop does: a second launch.
function openLink(url) {
  const r = spawnSync(binary, [url], {
    env: { ...process.env, HOME: app.home, XDG_RUNTIME_DIR: join(app.home, "run"), XDG_STATE_HOME: join(app.home, "state"),
           XDG_DATA_HOME: join(app.home, "data"), XDG_CONFIG_HOME: join(app.home, "config") },
    timeout: 20000,
  });
  assert.equal(r.status, 0, `second launch failed: ${r.stderr}`);
}

const shows = (testId) => app.run(`return document.querySelector('[data-testid="${testId}"]') !== null`);
const callback = (access, refresh, state) =>
  `vellacor://auth/callback?access_token=${access}&refresh_token=${refresh}&state=${state}`;

before(async () => {
  provider = await startProvider();
  app = await startApp({
    binary,
    files: browserFiles,
    env: {
      VELLACOR_ACCOUNT_SERVICE_URL: provider.url,
      VELLACOR_ACCOUNT_CLIENT_KEY: "pk_test_vellacor",
      VELLACOR_SIGN_IN_PAGE_URL: `${provider.url}/vellacor`,
    },
  });
});

after(async () => {
  await app?.stop();
  await provider?.close();
  await updates?.stop();
});

describe("sign-in with a configured account service", () => {
  it("signed out: only the sign-in page, and no shortcut is set up", async () => {
    await until("the sign-in page", () => shows("login-page"));
    const visible = await app.run(`return document.getElementById("root").innerText`);
    assert.match(visible, /Welcome to Vellacor/);
    assert.match(visible, /Sign In/);
    await sleep(500);
    assert.doesNotMatch(app.logText(), /Shortcuts initialized successfully/);
  });

  it("refuses a callback that no sign-in of this application asked for", async () => {
    openLink(callback("access-good", "refresh-good", "0".repeat(64)));
    await until("the refusal", async () => /A sign-in link was refused: No sign-in was started/.test(app.logText()));
    assert.equal(await shows("login-page"), true);
    assert.equal(provider.requests.filter((r) => r.url === "/userinfo").length, 0);
  });

  it("signs in with the callback that carries both tokens and the state of the started sign-in", async () => {
    await app.run(`document.querySelector('[data-testid="sign-in"]').click()`);
    const opened = join(app.home, "opened.txt");
    const url = await until("the browser to be opened", async () => existsSync(opened) && readFileSync(opened, "utf8").trim());
    const page = new URL(url);
    assert.equal(`${page.origin}${page.pathname}`, `${provider.url}/vellacor/login`);
    assert.equal(page.searchParams.get("redirect"), "vellacor://auth/callback");
    const state = page.searchParams.get("state");
    assert.match(state, /^[0-9a-f]{64}$/);

    // A forged link while the sign-in is pending: wrong state.
    openLink(callback("access-good", "refresh-good", "f".repeat(64)));
    await until("the forged link's refusal", async () => /does not belong to the sign-in started here/.test(app.logText()));
    await until("the refusal shown", () => shows("sign-in-error"));
    assert.equal(await shows("login-page"), true);

    // Only one token: nothing happens.
    openLink(`vellacor://auth/callback?access_token=access-good&state=${state}`);
    await until("the one-token link's refusal", async () => /lacks its tokens/.test(app.logText()));
    assert.equal(await shows("login-page"), true);

    openLink(callback("access-good", "refresh-good", state));
    await until("the sign-in page to go", async () => !(await shows("login-page")));
    assert.doesNotMatch(app.logText(), /access-good|refresh-good/, "tokens never reach the log");
    // The pages never see a sign-in link (it carries the tokens); other links still reach them.
    const current = () => app.evalAsync(`return await window.__VELLACOR__.invoke("plugin:deep-link|get_current", {});`);
    assert.ok(!JSON.stringify(await current() ?? null).includes("access-good"));
    openLink("vellacor://settings/open");
    await until("the other link", async () => JSON.stringify(await current()) === JSON.stringify(["vellacor://settings/open"]));
  });

  it("signs out even when the service cannot be reached", async () => {
    await provider.close();
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.commands.signOut();`);
    await until("the sign-in page again", () => shows("login-page"));
    await until("the warning", async () => /Signed out here, but the service was not told/.test(app.logText()));
    const session = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.getAccountSession();`);
    assert.deepEqual(session, { configured: true, session: null });
  });

  it("says so on the sign-in page when the service cannot be reached", async () => {
    const opened = join(app.home, "opened.txt");
    const before = readFileSync(opened, "utf8").trim().split("\n").length;
    await app.run(`document.querySelector('[data-testid="sign-in"]').click()`);
    const url = await until("the browser to be opened again", async () => {
      const lines = readFileSync(opened, "utf8").trim().split("\n");
      return lines.length > before && lines.at(-1);
    });
    openLink(callback("access-good", "refresh-good", new URL(url).searchParams.get("state")));
    const error = await until("the error", () =>
      app.run(`return document.querySelector('[data-testid="sign-in-error"]')?.innerText || null`));
    assert.match(error, /Could not reach the server/);
    assert.equal(await shows("login-page"), true);
  });
});

// An update server with a package signed by a key pair made here with the
// minisign tool, and an installed "AppImage" for the application to replace.
async function startUpdateServer() {
  const dir = mkdtempSync(join(tmpdir(), "vellacor-updates-"));
  const sh = (...a) => {
    const r = spawnSync("minisign", a, { cwd: dir, input: "" });
    assert.equal(r.status, 0, `minisign ${a.join(" ")}: ${r.stderr}`);
  };
  sh("-G", "-W", "-p", "key.pub", "-s", "key.sec");
  const pkg = "#!/bin/sh\necho 'Vellacor 0.2.0'\n" + "x".repeat(300000) + "\n";
  writeFileSync(join(dir, "package"), pkg);
  // The trusted comment names the file and the version offered.
  sh("-S", "-s", "key.sec", "-m", "package", "-t", "file:package version:0.2.0");
  const u = {
    dir,
    pkg,
    version: "0.1.1",
    served: pkg,
    appImage: join(dir, "Vellacor.AppImage"),
    pubkey: Buffer.from(readFileSync(join(dir, "key.pub"))).toString("base64"),
    signature: Buffer.from(readFileSync(join(dir, "package.minisig"))).toString("base64"),
  };
  writeFileSync(u.appImage, "#!/bin/sh\necho 'Vellacor 0.1.1'\n");
  chmodSync(u.appImage, 0o755);
  const server = createServer((req, res) => {
    const platform = `linux-${process.arch === "x64" ? "x86_64" : process.arch === "arm64" ? "aarch64" : process.arch}`;
    if (req.url === "/vellacor/latest.json") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({
        version: u.version, notes: "Test update", pub_date: "2026-12-01T00:00:00Z",
        platforms: { [platform]: { url: `${u.url}/package`, signature: u.signature } },
      }));
    }
    if (req.url === "/package") {
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": Buffer.byteLength(u.served) });
      return res.end(u.served);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  u.url = `http://127.0.0.1:${server.address().port}`;
  u.stop = async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    rmSync(dir, { recursive: true, force: true });
  };
  return u;
}

describe("the update checker", () => {
  let upd;
  const label = () => upd.run(`return document.querySelector('[data-testid="update-label"]')?.textContent ?? null`);
  const labelIs = (text) => until(`the label "${text}"`, async () => (await label()) === text);
  const clickLabel = () => upd.run(`document.querySelector('[data-testid="update-label"]').click()`);

  before(async () => {
    updates = await startUpdateServer();
    // No account service: the gate stands open.
    upd = await startApp({
      binary,
      env: {
        VELLACOR_UPDATE_ENDPOINT: `${updates.url}/vellacor/latest.json`,
        VELLACOR_UPDATE_PUBKEY: updates.pubkey,
        APPIMAGE: updates.appImage,
      },
    });
    // A seen tutorial: straight to the main view, then Settings with its footer.
    await upd.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); location.reload();`);
    await until("the main view", () => upd.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
    // The settings button: the meeting header's, or the shell's own while the meeting view is not there.
    await upd.run(`(document.querySelector("[data-testid=open-settings]") ||
      document.querySelector('[data-testid=meeting-header] button[aria-label="Settings"]')).click()`);
    await until("the footer", () => upd.run(`return document.querySelector('[data-testid="update-checker"]') !== null`));
  });

  after(async () => {
    await upd?.stop();
  });

  it("shows up to date only after a manual check, then an offered update", async () => {
    await labelIs("Check for updates");
    await clickLabel();
    await labelIs("Up to date");
    assert.equal(await upd.run(`return document.querySelector('[data-testid="update-label"]').tagName`), "SPAN");
    await labelIs("Check for updates");
    updates.version = "0.2.0";
    await clickLabel();
    await labelIs("Update available");
  });

  it("installs nothing from a tampered package", async () => {
    updates.served = updates.pkg.replace("0.2.0", "6.6.6");
    await clickLabel();
    await until("the refusal", async () => /Update 0\.2\.0 was not installed: The update's signature did not verify/.test(upd.logText()));
    await labelIs("Update available");
    assert.match(readFileSync(updates.appImage, "utf8"), /Vellacor 0\.1\.1/);
  });

  it("replaces the AppImage with a verified package", async () => {
    updates.served = updates.pkg;
    await clickLabel();
    await until("the new AppImage", async () => readFileSync(updates.appImage, "utf8") === updates.pkg);
    assert.equal(statSync(updates.appImage).mode & 0o777, 0o755);
    assert.match(upd.logText(), /Update 0\.2\.0 verified \(trusted comment: file:package version:0\.2\.0\)/);
  });
});
