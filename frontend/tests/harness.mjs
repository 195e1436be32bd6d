// Shared driver for page tests in the application's own engine: WebKitWebDriver
// starts the real executable (test automation switched on) in a private home,
// and the tests run scripts in its windows against the real back end.
//
// const app = await startApp({ binary, settings, files, env, args });
// await app.inWindow("main"); await app.run("return 1");  ...  await app.stop();
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, existsSync, chmodSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const DRIVER = "/usr/bin/WebKitWebDriver";
export const PAGES = {
  main: "vellacor://localhost/",
  recording_overlay: "vellacor://localhost/src/overlay/index.html",
  chat_overlay: "vellacor://localhost/src/chat/index.html",
};
export const APP_ID = "com.vellacor.app";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Paths of the private home, as the application lays them out under XDG.
export function homePaths(home) {
  return {
    home,
    config: join(home, "config", APP_ID),
    data: join(home, "data", APP_ID),
    state: join(home, "state", APP_ID),
    settingsFile: join(home, "data", APP_ID, "settings_store.json"),
    logFile: join(home, "state", APP_ID, "logs", "vellacor.log"),
  };
}

// A private home in a new temporary directory, with `files` ({ relativePath: content }) written in it.
export function makeHome(files = {}) {
  const home = mkdtempSync(join(tmpdir(), "vellacor-pages-"));
  for (const d of ["run", "state", "data", "config"]) mkdirSync(join(home, d), { recursive: true });
  chmodSync(join(home, "run"), 0o700);
  for (const [rel, content] of Object.entries(files)) {
    const p = join(home, rel);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, content);
  }
  return home;
}

// This process's environment pointed at a private home.
export function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, "run"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
  };
}

//   binary    the vellacor executable (required)
//   files     { relativePathUnderHome: string | Buffer } written before the start
//   env       extra environment for the application
//   args      command-line arguments of the application
//   waitFor   labels whose pages must report ready (default: all three, no chat panel
//             without a remote service)
export async function startApp(options) {
  const { binary, files = {}, env: extraEnv = {}, args = [] } = options;
  // The pages are tested with a remote speech service named (a loopback port
  // where nothing answers, unless the test brings its own), so that the chat
  // panel exists; an empty host is a build without one, and without the panel.
  const remote = (extraEnv.VELLACOR_REMOTE_SERVICE_HOST ?? "127.0.0.1:9") !== "";
  const { waitFor = Object.keys(PAGES).filter((label) => remote || label !== "chat_overlay") } = options;
  if (!binary || !existsSync(binary)) throw new Error(`missing vellacor executable (got ${binary})`);
  if (!existsSync(DRIVER)) throw new Error(`${DRIVER} is missing (Debian package webkit2gtk-driver; scripts/setup installs it)`);
  const home = makeHome(files);
  const paths = homePaths(home);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = {
    ...homeEnv(home),
    VELLACOR_TEST_AUTOMATION: "1",
    VELLACOR_REMOTE_SERVICE_HOST: "127.0.0.1:9",
    ...extraEnv,
  };
  const driver = spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  let session;
  const handles = {};

  async function wd(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }
  const s = (path) => `/session/${session}${path}`;
  const run = (script, ...a) => wd("POST", s("/execute/sync"), { script, args: a });
  // The script ends by calling its last argument with the result.
  const runAsync = (script, ...a) => wd("POST", s("/execute/async"), { script, args: a });
  // Runs an async function body (may use await) and returns its value or throws its failure.
  const evalAsync = async (body, ...a) => {
    const r = await runAsync(
      `const done = arguments[arguments.length - 1];
       (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
         .then((value) => done({ value }), (e) => done({ thrown: String(e && e.stack || e) }));`,
      ...a,
    );
    if (r && r.thrown !== undefined) throw new Error(`page script failed: ${r.thrown}`);
    return r ? r.value : r;
  };
  const inWindow = (label) => wd("POST", s("/window"), { handle: handles[label] });
  const logText = () => (existsSync(paths.logFile) ? readFileSync(paths.logFile, "utf8") : "");

  // The processes started for this run (the driver's child), found by their
  // private home and ended by id.
  function ownProcesses() {
    const out = [];
    for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      try {
        const penv = readFileSync(`/proc/${pid}/environ`, "utf8");
        if (penv.split("\0").includes(`HOME=${home}`)) out.push(Number(pid));
      } catch {}
    }
    return out.filter((pid) => pid !== process.pid && pid !== driver.pid);
  }

  // The application's own process (not its web or network process).
  function appPid() {
    // The executable starts the application program beside it, which then
    // carries the process.
    const exes = [realpathSync(binary)];
    try {
      exes.push(realpathSync(`${dirname(binary)}/vellacor-app`));
    } catch {}
    return ownProcesses().find((pid) => {
      try {
        return exes.includes(realpathSync(`/proc/${pid}/exe`));
      } catch {
        return false;
      }
    });
  }

  async function stop({ keepHome = false } = {}) {
    if (session) await wd("DELETE", s("")).catch(() => {});
    session = undefined;
    await sleep(300);
    for (const pid of ownProcesses()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    if (driver.exitCode === null) {
      driver.kill("SIGTERM");
      await new Promise((r) => driver.once("exit", r));
    }
    if (!keepHome) rmSync(home, { recursive: true, force: true });
  }

  try {
    await until("the WebDriver service", async () => (await wd("GET", "/status")).ready);
    const created = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    session = created.sessionId;
    // The windows (three, two without a chat panel) exist once the application's setup has run.
    const windows = remote ? 3 : 2;
    await until("the application's windows", async () => {
      const list = await wd("GET", s("/window/handles"));
      for (const h of list) {
        await wd("POST", s("/window"), { handle: h });
        const url = await wd("GET", s("/url"));
        for (const [label, page] of Object.entries(PAGES)) if (url === page) handles[label] = h;
      }
      return Object.keys(handles).length === windows;
    });
    for (const label of waitFor) {
      await inWindow(label);
      await until(`the ${label} page`, () => run("return document.documentElement.dataset.ready || null"));
    }
    await inWindow("main");
  } catch (e) {
    await stop();
    throw e;
  }

  // WebDriver element work: real clicks and key strokes.
  const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
  async function find(css) {
    const el = await until(`element ${css}`, async () => {
      const found = await wd("POST", s("/elements"), { using: "css selector", value: css });
      return found[0];
    }, 15000);
    return el[ELEMENT];
  }
  // Centred first: toasts sit at the window's edge and would take the click.
  async function click(css) {
    const id = await find(css);
    await run(`arguments[0].scrollIntoView({ block: "center" })`, { [ELEMENT]: id });
    return wd("POST", s(`/element/${id}/click`), {});
  }
  const type = async (css, text) => wd("POST", s(`/element/${await find(css)}/value`), { text });
  // Opens the drop-down inside the test id and clicks the option with this label.
  async function choose(testId, label) {
    await click(`[data-testid="${testId}"] button[aria-haspopup]`);
    const el = await until(`option ${label}`, async () => {
      const found = await wd("POST", s("/elements"), {
        using: "xpath",
        value: `//*[@data-testid="${testId}"]//button[@role="option" and normalize-space(.)="${label}"]`,
      });
      return found[0];
    });
    // The list may open below the window's edge.
    await run(`arguments[0].scrollIntoView({ block: "center" })`, el);
    await wd("POST", s(`/element/${el[ELEMENT]}/click`), {});
  }

  // A command of the page's real bindings, called from the current window.
  const call = (name, ...args) =>
    evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands[${JSON.stringify(name)}](...args);`, ...args);
  // A second launch with the same home forwards its flag to the running one.
  function secondLaunch(flag) {
    const r = spawnSync(binary, [flag], {
      env: homeEnv(home),
      timeout: 20000,
    });
    if (r.status !== 0) throw new Error(`second launch ${flag}: ${r.stderr}`);
  }

  return { home, paths, wd, session: () => session, run, runAsync, evalAsync, inWindow, logText, stop, handles, find, click, type, choose, call, secondLaunch, appPid };
}

// The executable under test: the first command-line argument of the test script.
export function binaryFromArgs() {
  const app = process.argv[2];
  if (!app || !existsSync(app)) throw new Error(`usage: node <test>.webkit.mjs <vellacor executable> (got ${app})`);
  return app;
}
