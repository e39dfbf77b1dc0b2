// The agent's CORS headers as a real browser enforces them.
//
//   node cors_test.mjs AGENT_BINARY CHROMIUM
//
// A page served from one loopback origin (a small HTTP server here) fetches
// GET /health from the agent on another port, in headless Chromium driven by
// playwright-core. The agent runs as the integration tests run it: a
// directory of its own with a .env, PORT, and a fake Docker daemon (a Unix
// socket server here that lists no container). Each case starts an agent with
// the CORS variables it needs, on a port of its own, so that no preflight
// answer cached by the browser carries over.
//
// What the page can read is the browser's verdict; the agent's log shows what
// actually reached the agent, so a blocked read is told apart from a request
// that never left.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

const [agentBinary, chromiumPath] = process.argv.slice(2);
if (!agentBinary || !chromiumPath) {
  console.error("usage: node cors_test.mjs AGENT_BINARY CHROMIUM");
  process.exit(2);
}

// The whole run is bounded, whatever hangs.
setTimeout(() => {
  console.error("browser test: over its time limit");
  process.exit(1);
}, 120_000).unref();

// The stand-in daemon's socket lives in here, and Chromium, which inherits
// this environment, puts its own under TMPDIR; a socket's path has room for
// 107 bytes: TMPDIR only when it is short.
const base = os.tmpdir().length < 40 ? os.tmpdir() : "/tmp";
process.env.TMPDIR = base;
const work = fs.mkdtempSync(path.join(base, "hostagent-browser-"));
const agents = new Set();
let dockerServer, pageServer, context, page;
let pageOrigin;
const dockerRequests = [];
const consoleLines = [];

function listen(server, ...where) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(...where, () => resolve(server.address()));
  });
}

// A loopback port that was free a moment ago.
async function freePort() {
  const s = net.createServer();
  const { port } = await listen(s, 0, "127.0.0.1");
  await new Promise((r) => s.close(r));
  return port;
}

async function waitFor(what, check, limitMs = 10_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: "127.0.0.1", port });
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

// The agent in a directory of its own; stopped by its pid.
async function startAgent(cors) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(work, "agent-"));
  const seen = dockerRequests.length;
  fs.writeFileSync(path.join(dir, ".env"), "");
  const child = spawn(agentBinary, [], {
    cwd: dir,
    env: {
      PATH: "/usr/local/bin:/usr/bin:/bin",
      PORT: String(port),
      DOCKER_HOST: "unix://" + path.join(work, "docker.sock"),
      CORS_ORIGINS: cors.origins,
      CORS_METHODS: cors.methods,
      CORS_HEADERS: cors.headers,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const agent = { child, port, url: `http://127.0.0.1:${port}/health`, log: "", exit: null };
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (agent.log += d));
  agent.exited = new Promise((r) => child.once("exit", (code, signal) => r((agent.exit = code ?? signal))));
  agents.add(agent);
  await waitFor(`the agent on port ${port}`, async () => {
    if (agent.exit !== null) throw new Error(`the agent ended (${agent.exit}): ${agent.log}`);
    return portAccepts(port);
  });
  // Its start-up is done once it has listed the (fake) daemon's containers.
  await waitFor("the container inventory", () =>
    dockerRequests.slice(seen).includes("GET /v1.47/containers/json?all=1"),
  );
  return agent;
}

async function stopAgent(agent) {
  if (agent.exit === null) agent.child.kill("SIGTERM");
  await agent.exited;
  agents.delete(agent);
}

async function withAgent(cors, body) {
  const agent = await startAgent(cors);
  try {
    await body(agent);
  } finally {
    await stopAgent(agent);
  }
}

const count = (text, needle) => text.split(needle).length - 1;
const preflights = (agent) => count(agent.log, "Pre flight check OK!");
const gets = (agent) => count(agent.log, "GET /health HTTP/1.1 from 127.0.0.1:");

// The agent logs a request before it answers, but its log reaches us through
// a pipe: wait for the expected count, then a moment more for any extra line.
async function assertLogged(agent, what, expected) {
  await waitFor(`${expected} x ${what.name}`, () => what(agent) >= expected, 3_000).catch(() => {});
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(what(agent), expected, `${what.name} in the agent's log:\n${agent.log}`);
}

// fetch() in the page; the console lines the browser wrote meanwhile. When
// the fetch failed, its reason may reach the console a moment later: wait
// for it (a little).
async function pageFetch(url, init = {}) {
  const first = consoleLines.length;
  const result = await page.evaluate(([u, i]) => window.probe(u, i), [url, init]);
  if (!result.ok) {
    const explained = () => consoleLines.slice(first).some((l) => l.includes("CORS policy"));
    await waitFor("the browser's reason", explained, 3_000).catch(() => {});
  }
  result.console = consoleLines.slice(first).join("\n");
  return result;
}

function assertReport(result) {
  assert.equal(result.ok, true, `the page could not read the answer: ${result.error}\n${result.console}`);
  assert.equal(result.status, 200);
  const report = JSON.parse(result.text);
  assert.deepEqual(Object.keys(report), ["Hostname", "OS", "Arch", "CPU", "Memory"]);
  assert.equal(report.Hostname, os.hostname());
  assert.equal(report.OS, "linux");
  assert.match(report.CPU, /^[1-9][0-9]*$/);
  assert.match(report.Memory, /^[0-9]+ MB$/);
}

function assertBlocked(result, reason) {
  assert.equal(result.ok, false, `the page read an answer it must not: ${result.text}`);
  assert.match(result.error, /TypeError: Failed to fetch/);
  assert.match(result.console, /blocked by CORS policy/);
  assert.match(result.console, reason);
}

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Docker hosts</title></head>
<body><h1>Docker hosts</h1><pre id="out"></pre>
<script>
  // Reads a host's health report as a dashboard would, and shows it.
  window.probe = async (url, init) => {
    try {
      const answer = await fetch(url, init);
      const text = await answer.text();
      document.getElementById("out").textContent = text;
      return { ok: true, status: answer.status, text };
    } catch (e) {
      document.getElementById("out").textContent = String(e);
      return { ok: false, error: String(e) };
    }
  };
</script></body></html>`;

before(async () => {
  // The fake daemon: the ping with the API version, then an empty list.
  dockerServer = http.createServer((req, res) => {
    dockerRequests.push(`${req.method} ${req.url}`);
    const target = req.url.split("?")[0];
    if (target.endsWith("/_ping")) {
      res.writeHead(200, { "Api-Version": "1.47", "Content-Type": "text/plain; charset=utf-8", "Content-Length": 2 });
      res.end(req.method === "HEAD" ? undefined : "OK");
    } else if (req.method === "GET" && req.url === "/v1.47/containers/json?all=1") {
      res.writeHead(200, { "Api-Version": "1.47", "Content-Type": "application/json" });
      res.end("[]");
    } else {
      res.writeHead(404, { "Api-Version": "1.47", "Content-Type": "application/json" });
      res.end('{"message":"page not found"}');
    }
  });
  await listen(dockerServer, path.join(work, "docker.sock"));

  pageServer = http.createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end(PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  const { port } = await listen(pageServer, 0, "127.0.0.1");
  pageOrigin = `http://127.0.0.1:${port}`;

  // Debian's Chromium, never a downloaded one; a fresh profile; the sandbox
  // unless running as root (where Chromium refuses it).
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, "profile-")), {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    timeout: 30_000,
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.goto(pageOrigin + "/");
  assert.equal(await page.title(), "Docker hosts");
  console.log(`# ${await page.evaluate(() => navigator.userAgent)}, page at ${pageOrigin}`);
});

after(async () => {
  for (const agent of [...agents]) await stopAgent(agent);
  if (context) await context.close();
  await Promise.all([dockerServer, pageServer].filter(Boolean).map((s) => new Promise((r) => s.close(r))));
  fs.rmSync(work, { recursive: true, force: true });
});

test("the page of an allowed origin reads the report, with a custom header after a preflight", async () => {
  await withAgent({ origins: pageOrigin, methods: "GET, OPTIONS", headers: "X-Probe" }, async (agent) => {
    assertReport(await pageFetch(agent.url));
    // A plain GET is a simple request: no preflight.
    await assertLogged(agent, preflights, 0);
    await assertLogged(agent, gets, 1);

    assertReport(await pageFetch(agent.url, { headers: { "X-Probe": "1" } }));
    await assertLogged(agent, preflights, 1);
    await assertLogged(agent, gets, 2);

    // A method CORS_METHODS does not name fails in the preflight.
    const put = await pageFetch(agent.url, { method: "PUT", headers: { "X-Probe": "1" } });
    assertBlocked(put, /Method PUT is not allowed by Access-Control-Allow-Methods in preflight response/);
    await assertLogged(agent, preflights, 2);
  });
});

test("a page of another origin cannot read it", async () => {
  const other = "http://127.0.0.1:1";
  await withAgent({ origins: other, methods: "GET, OPTIONS", headers: "X-Probe" }, async (agent) => {
    const plain = await pageFetch(agent.url);
    assertBlocked(plain, new RegExp(`'Access-Control-Allow-Origin' header has a value '${other}' that is not equal to the supplied origin`));
    // The request reached the agent, which answered; the browser withheld it.
    await assertLogged(agent, gets, 1);

    const custom = await pageFetch(agent.url, { headers: { "X-Probe": "1" } });
    assertBlocked(custom, /Response to preflight request doesn't pass access control check/);
    // The preflight was answered; the GET after it was never sent.
    await assertLogged(agent, preflights, 1);
    await assertLogged(agent, gets, 1);
  });
});

test("a custom header that CORS_HEADERS does not name fails the preflight", async () => {
  await withAgent({ origins: pageOrigin, methods: "GET, PUT, OPTIONS", headers: "Content-Type" }, async (agent) => {
    const custom = await pageFetch(agent.url, { headers: { "X-Probe": "1" } });
    assertBlocked(custom, /Request header field x-probe is not allowed by Access-Control-Allow-Headers in preflight response/);
    // The preflight was answered; the GET after it was never sent.
    await assertLogged(agent, preflights, 1);
    await assertLogged(agent, gets, 0);

    // Without the header the same page reads the report.
    assertReport(await pageFetch(agent.url));
    await assertLogged(agent, gets, 1);

    // PUT is named in CORS_METHODS: its preflight passes and the PUT is sent.
    // The route serves GET only, and its 405 carries no CORS headers, which
    // is the browser's complaint now, not the method.
    const put = await pageFetch(agent.url, { method: "PUT" });
    assertBlocked(put, /No 'Access-Control-Allow-Origin' header is present on the requested resource/);
    assert.doesNotMatch(put.console, /Method PUT is not allowed/);
    await assertLogged(agent, preflights, 2);
  });
});
