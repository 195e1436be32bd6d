// Sign-in and updates in the application's own engine, against loopback
// stand-ins of the account service (OpenID Connect) and of the update server.
//
// Usage: node account.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, readFileSync } from "node:fs";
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
