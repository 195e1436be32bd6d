// Whole-tree memory of the application: the proportional set size (Pss of
// /proc/<pid>/smaps_rollup) summed over the application process and all its
// descendants (WebKit's web and network processes and their sandbox helpers).
//
// 1. Floor: a bare WebKitGTK window's tree (bare_webkit_window), settled.
// 2. Idle: the real executable in a private home, main window open, settled.
// 3. Pages: the executable under WebDriver (as the page tests start it): idle on
//    the main view, then every page of the main window visited, the window
//    closed to the tray (a status-notifier host stands in for the desktop's
//    tray), settled, and measured again; then once more after a first
//    dictation (in silence) has shown the recording overlay.
// Prints each figure with its floor or target and the machine's load; run as
// root, also what each tree would weigh alone, with nothing else on the machine
// mapping its libraries (its Pss on a quiet machine).
//
// usage: node tree_memory_bench.mjs <vellacor> <bare_webkit_window> <memory_bench_helper> <tiny model>
// VELLACOR_MEMORY_SETTLE_S: settling time before each figure (default 10).
import { spawn, execFileSync } from "node:child_process";
import { closeSync, existsSync, openSync, readFileSync, readSync, readdirSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { startApp, makeHome, homeEnv, sleep, until } from "../../frontend/tests/harness.mjs";

const [binary, bareExe, helper, model] = process.argv.slice(2);
for (const [what, p] of Object.entries({ binary, bareExe, helper })) {
  if (!p || !existsSync(p)) throw new Error(`missing ${what} (${p}); see the usage line at the top of the script`);
}
const SETTLE_MS = 1000 * Number(process.env.VELLACOR_MEMORY_SETTLE_S ?? 10);
const IDLE_RATIO_TARGET = 1.3;
const TRAY_TARGET_MIB = 250;

// --- the process tree -----------------------------------------------------------

function parents() {
  const out = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(Number(d), Number(rest[1]));
    } catch {}
  }
  return out;
}

// Pss and its anonymous part (Pss_Anon: the process's own heap, which other
// processes on the machine do not change; the file-backed rest is shared with
// every process mapping the same libraries, so it moves with what else runs).
function pssKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0);
    return { pss: field("Pss"), anon: field("Pss_Anon") };
  } catch {
    return { pss: 0, anon: 0 };
  }
}

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};

// { mib, anonMib, parts: [{ pid, name, mib, anonMib }] } of `root` and all its descendants.
function treePss(root) {
  const parent = parents();
  const inTree = (p) => {
    for (let hops = 0; p > 1 && hops < 64; ++hops, p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  const parts = [];
  for (const pid of parent.keys()) {
    if (!inTree(pid)) continue;
    const { pss, anon } = pssKiB(pid);
    parts.push({ pid, name: comm(pid), mib: pss / 1024, anonMib: anon / 1024 });
  }
  parts.sort((a, b) => b.mib - a.mib);
  const sum = (key) => parts.reduce((s, p) => s + p[key], 0);
  return { mib: sum("mib"), anonMib: sum("anonMib"), parts, alone: alone(parts.map((p) => p.pid)) };
}

// What the tree would weigh on a machine where nothing else maps its files
// (Pss moves with every other process that maps the same libraries, fonts and
// locale data): its anonymous pages plus every distinct resident page of its
// file mappings once, found through the page frame numbers of
// /proc/<pid>/pagemap (readable by root only; undefined otherwise). The
// files with the most such pages are listed to see where the rest goes.
const PAGE = 4096;
function alone(pids) {
  const frames = new Map();  // page frame -> file
  let anonKiB = 0;
  for (const pid of pids) {
    let smaps, fd;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
    } catch {
      continue;  // gone meanwhile
    }
    try {
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch (e) {
      if (e.code === "EACCES" || e.code === "EPERM") return undefined;
      continue;
    }
    try {
      for (const block of smaps.split(/\n(?=[0-9a-f]+-[0-9a-f]+ )/)) {
        const head = block.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/m);
        if (!head) continue;
        const rss = Number(block.match(/^Rss:\s+(\d+) kB/m)?.[1] ?? 0);
        if (rss === 0) continue;
        const file = head[3];
        if (!file.startsWith("/") || file.startsWith("/SYSV")) {
          anonKiB += Number(block.match(/^Pss:\s+(\d+) kB/m)?.[1] ?? 0);
          continue;
        }
        const start = parseInt(head[1], 16) / PAGE;
        const pages = parseInt(head[2], 16) / PAGE - start;
        const buf = Buffer.alloc(8 * Math.min(pages, 65536));
        for (let done = 0; done < pages; ) {
          const n = Math.min(pages - done, buf.length / 8);
          const got = readSync(fd, buf, 0, 8 * n, 8 * (start + done)) / 8;
          if (got <= 0) break;
          for (let i = 0; i < got; ++i) {
            const entry = buf.readBigUInt64LE(8 * i);
            if (!(entry >> 63n)) continue;  // not present
            const frame = entry & ((1n << 55n) - 1n);
            if (frame === 0n) return undefined;  // frames hidden from this user
            frames.set(frame, file);
          }
          done += got;
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  const byFile = new Map();
  for (const file of frames.values()) byFile.set(file, (byFile.get(file) ?? 0) + 1);
  const top = [...byFile].sort((a, b) => b[1] - a[1]).slice(0, 8)
    .map(([file, n]) => ({ file: file.replace(/^.*\//, ""), mib: (n * PAGE) / 1048576 }));
  const fileMib = (frames.size * PAGE) / 1048576;
  return { mib: anonKiB / 1024 + fileMib, anonMib: anonKiB / 1024, fileMib, top };
}

const fmt = (t) =>
  `${t.mib.toFixed(1)} MiB, anonymous ${t.anonMib.toFixed(1)}  (` +
  t.parts.filter((p) => p.mib >= 1).map((p) => `${p.name} ${p.mib.toFixed(1)}/${p.anonMib.toFixed(1)}`).join(", ") + ")" +
  (t.alone ? `; alone ${t.alone.mib.toFixed(1)} MiB (files ${t.alone.fileMib.toFixed(1)})` : "");
const fmtFiles = (t) =>
  t.alone ? `         its files' distinct pages: ` + t.alone.top.map((f) => `${f.file} ${f.mib.toFixed(1)}`).join(", ") : "";
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
  await exited;
  clearTimeout(timer);
}

// --- the application's private home ----------------------------------------------

// Every section of the settings shows (post-processing and debug are opt-in),
// a model is there, so the main view comes after onboarding.
function files() {
  const out = {
    "data/com.vellacor.app/settings_store.json": JSON.stringify({
      settings: {
        bindings: {},
        push_to_talk: false,
        audio_feedback: false,
        selected_model: "tiny-bench",
        stt_backend: "local",
        always_on_microphone: false,
        start_hidden: false,
        model_unload_timeout: "never",
        show_tray_icon: true,
        post_process_enabled: true,
        debug_mode: true,
        paste_method: "none",
      },
    }),
  };
  if (model && existsSync(model)) out["data/com.vellacor.app/models/tiny-bench.bin"] = readFileSync(model);
  return out;
}

// The private home's processes (the application and what it started), by id.
function homeProcesses(home) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) out.push(Number(pid));
    } catch {}
  }
  return out.filter((pid) => pid !== process.pid);
}

// The application's own process among the home's (the one running the executable).
function appPid(home) {
  for (const pid of homeProcesses(home)) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === binary) return pid;
    } catch {}
  }
  return undefined;
}

// --- the runs ----------------------------------------------------------------------

async function measureBare() {
  const child = spawn(bareExe, [], { stdio: "ignore" });
  try {
    await sleep(SETTLE_MS);
    return treePss(child.pid);
  } finally {
    await stopProcess(child);
  }
}

async function measureIdle() {
  const home = makeHome(files());
  const child = spawn(binary, [], { env: homeEnv(home), cwd: home, stdio: "ignore" });
  try {
    await sleep(SETTLE_MS);
    return treePss(child.pid);
  } finally {
    await stopProcess(child);
    for (const pid of homeProcesses(home)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    rmSync(home, { recursive: true, force: true });
  }
}

async function measurePages() {
  const app = await startApp({ binary, files: files() });
  try {
    const pid = appPid(app.home);
    if (!pid) throw new Error("the application's process was not found");
    // Past onboarding to the main view (the tutorial marked as seen).
    await app.inWindow("main");
    await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); window.__old_document = true; location.reload();`);
    await until("the main view", () =>
      app.run(`return !window.__old_document && document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
    await sleep(SETTLE_MS);
    const idle = treePss(pid);

    // Each page's own growth of the tree, to see which page holds what.
    const visited = ["main view"];
    const steps = [];
    const step = async (name) => {
      await sleep(1500);
      steps.push({ name, tree: treePss(pid) });
    };
    const present = (css) => app.run(`return !!document.querySelector(arguments[0])`, css);
    await app.click("[data-testid=open-file-transcription]");
    await until("the file transcription page", () => present("[data-testid=file-transcription-page]"));
    visited.push("file transcription");
    await step("file transcription");
    await app.click("[data-testid=file-back]");
    await until("the main view again", () => present("[data-testid=open-settings]"));
    await app.click("[data-testid=open-settings]");
    await until("the settings page", () => present("nav [data-section]"));
    const sections = await app.run(`return [...document.querySelectorAll("nav [data-section]")].map((b) => b.dataset.section)`);
    for (const id of sections) {
      await app.click(`nav [data-section=${id}]`);
      await until(`the ${id} section`, () => present(`nav [data-section=${id}][aria-current=page]`));
      visited.push(id);
      await step(id);
    }
    const afterVisits = treePss(pid);

    // Closed by the user to the tray.
    const window = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Vellacor$"], {
      encoding: "utf8",
    }).trim().split("\n")[0];
    execFileSync(helper, ["close", window]);
    await until("the main window hidden", async () => {
      try {
        execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Vellacor$"]);
        return false;
      } catch {
        return true;  // no visible window of that name any more
      }
    });
    await sleep(SETTLE_MS);
    const inTray = treePss(pid);
    await sleep(SETTLE_MS);
    const inTrayLater = treePss(pid);

    // The first dictation shows the recording overlay (in silence: it ends
    // with no text), from the tray.
    app.secondLaunch("--toggle-transcription");
    await sleep(1500);
    app.secondLaunch("--toggle-transcription");
    await sleep(SETTLE_MS);
    const afterDictation = treePss(pid);
    return { idle, afterVisits, inTray, inTrayLater, afterDictation, visited, steps };
  } finally {
    await app.stop();
  }
}

const trayHost = spawn(helper, ["tray-host"], { stdio: "inherit" });
try {
  const loadBefore = load();
  const bare = await measureBare();
  const idle = await measureIdle();
  const pages = await measurePages();
  const loadAfter = load();

  console.log(`floor  bare WebKitGTK window tree:           ${fmt(bare)}`);
  console.log(fmtFiles(bare));
  console.log(`idle   main window open (plain launch):      ${fmt(idle)}`);
  console.log(`         = ${(idle.mib / bare.mib).toFixed(2)} x floor (target <= ${IDLE_RATIO_TARGET}); anonymous part ${(idle.anonMib / bare.anonMib).toFixed(2)} x floor's`);
  console.log(`idle   main view under WebDriver:            ${fmt(pages.idle)}`);
  console.log(`         = ${(pages.idle.mib / bare.mib).toFixed(2)} x floor; anonymous part ${(pages.idle.anonMib / bare.anonMib).toFixed(2)} x floor's`);
  console.log(`         each page's growth of the anonymous part:`);
  let last = pages.idle.anonMib;
  for (const { name, tree } of pages.steps) {
    const d = tree.anonMib - last;
    console.log(`         ${name.padEnd(20)} ${d >= 0 ? "+" : ""}${d.toFixed(1)}  ${fmt(tree)}`);
    last = tree.anonMib;
  }
  console.log(`pages  after visiting ${pages.visited.length} pages (${pages.visited.join(", ")}), window open:`);
  console.log(`                                             ${fmt(pages.afterVisits)}`);
  console.log(`tray   then closed to the tray, ${SETTLE_MS / 1000} s later:     ${fmt(pages.inTray)}`);
  console.log(`tray   ${(2 * SETTLE_MS) / 1000} s later:                          ${fmt(pages.inTrayLater)}`);
  console.log(fmtFiles(pages.inTrayLater));
  console.log(`         target <= ${TRAY_TARGET_MIB} MiB; = ${(pages.inTrayLater.mib / bare.mib).toFixed(2)} x floor, ` +
    `anonymous part ${(pages.inTrayLater.anonMib / bare.anonMib).toFixed(2)} x floor's`);
  if (pages.inTrayLater.alone && bare.alone) {
    console.log(`         alone (nothing else mapping its files): ${pages.inTrayLater.alone.mib.toFixed(1)} MiB ` +
      `(target <= ${TRAY_TARGET_MIB}); = ${(pages.inTrayLater.alone.mib / bare.alone.mib).toFixed(2)} x the floor's ` +
      `${bare.alone.mib.toFixed(1)} MiB alone`);
  }
  console.log(`dict.  after a first dictation from the tray (its model stays loaded): ${fmt(pages.afterDictation)}`);
  console.log(`load (1, 5, 15 min) before: ${loadBefore}; after: ${loadAfter}`);
} finally {
  await stopProcess(trayHost);
}
