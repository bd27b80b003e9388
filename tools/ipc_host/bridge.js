// The page-side bridge of tools/ipc_host: the same window.__brelix API that the
// window injects, carried over fetch to the host's loopback server. Tests add
// it before the page loads (Playwright's addInitScript).
(() => {
  if (window.__brelix) return;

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

  const listeners = new Map(); // event name -> Set of handlers
  const waiting = new Map(); // event name -> payloads sent before anyone listened

  // A handler that throws does not keep the others from their payloads.
  function call(handler, payload) {
    try {
      handler(payload);
    } catch (failure) {
      setTimeout(() => { throw failure; });
    }
  }

  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers || handlers.size === 0) {
      if (!waiting.has(name)) waiting.set(name, []);
      waiting.get(name).push(payload);
      return;
    }
    for (const handler of [...handlers]) call(handler, payload);
  }

  // Calls `handler` with each payload of the event; returns the function that
  // stops listening.
  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    const queued = waiting.get(name) || [];
    waiting.delete(name);
    for (const payload of queued) call(handler, payload);
    return () => { listeners.get(name).delete(handler); };
  }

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
})();
