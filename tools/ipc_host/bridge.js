// The transport of tools/ipc_host's page-side bridge: the same window.__brelix
// API that the window injects, carried over fetch to the host's loopback
// server. The host serves it wrapped with the shared event hub
// (src/shell/page_events.js); tests add it before the page loads
// (Playwright's addInitScript).
async function invoke(command, args) {
  const response = await fetch("/ipc/" + encodeURIComponent(command), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args === undefined ? {} : args),
  });
  const text = await response.text();
  await eventsDelivered(Number(response.headers.get("X-Brelix-Events-Through") || 0));
  const isJson = (response.headers.get("Content-Type") || "").startsWith("application/json");
  if (response.ok) return JSON.parse(text);
  // A command failure is the ClientError object; the host's own errors are texts.
  throw isJson ? JSON.parse(text) : text;
}

const { deliver, listen } = pageEvents();

// One long poll at a time: the host holds each request until an event
// arrives or its patience runs out.
let seen = 0;
let caughtUp = []; // [sequence, resume] of replies waiting for their events

// Resolves once every event up to `sequence` has been delivered, so that a
// reply never overtakes the events its call sent before it.
function eventsDelivered(sequence) {
  if (seen >= sequence) return Promise.resolve();
  return new Promise((resume) => caughtUp.push([sequence, resume]));
}

function wakeCaughtUp() {
  const ready = caughtUp.filter(([sequence]) => seen >= sequence);
  caughtUp = caughtUp.filter(([sequence]) => seen < sequence);
  for (const [, resume] of ready) resume();
}

async function poll() {
  for (;;) {
    try {
      const response = await fetch("/__test__/events?after=" + seen);
      if (!response.ok) throw new Error("events: " + response.status);
      for (const event of await response.json()) {
        seen = Math.max(seen, event.sequence);
        deliver(event.event, event.payload);
      }
      wakeCaughtUp();
    } catch (failure) {
      await new Promise((resume) => setTimeout(resume, 500));
    }
  }
}
poll();

window.__brelix = Object.freeze({ invoke, listen });
