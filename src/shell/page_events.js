// The event side of window.__brelix, shared by the window's injected bridge
// and ipc_host's test bridge: each wraps it, with its own way of carrying
// calls, in one function scope, so nothing here becomes a global of the page.
// Events sent before anyone listens for their name are kept and handed to
// the first listener.
function pageEvents() {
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

  return { deliver, listen };
}
