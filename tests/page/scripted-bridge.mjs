// A scripted stand-in for the application's bridge (`window.__brelix`),
// put into the page before its script runs. Each test says how every command
// answers; an answer may be held back until the test releases it.
//
// An answer is one of
//   { result: <JSON value> }     resolves the call
//   { error: <ClientError or text> }  rejects it
//   { hold: true }               leaves it pending until `release`
// `replies[command]` is one answer or a list of answers used in turn; the last
// one stands for every later call. A command without answer is held.

// Runs inside the page: the double itself and its test-side controls.
function installScriptedBridge({ replies, clipboardFails }) {
  const calls = [];
  const held = [];
  const listeners = new Map();
  const queuedEvents = new Map();
  const answers = new Map(Object.entries(replies).map(([command, reply]) => [command, [].concat(reply)]));

  const nextAnswer = (command) => {
    const list = answers.get(command);
    if (!list || list.length === 0) return { hold: true };
    return list.length > 1 ? list.shift() : list[0];
  };

  const settle = (call, answer) => {
    call.settled = true;
    if ('error' in answer) call.reject(answer.error);
    else call.resolve(answer.result);
  };

  window.__brelix = {
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const call = { command, args: JSON.parse(JSON.stringify(args)), resolve, reject, settled: false };
        calls.push(call);
        const answer = nextAnswer(command);
        if (answer.hold) held.push(call);
        else settle(call, answer);
      });
    },
    listen(event, handler) {
      const handlers = listeners.get(event) ?? [];
      listeners.set(event, handlers);
      handlers.push(handler);
      for (const payload of queuedEvents.get(event)?.splice(0) ?? []) handler(payload);
      return () => {
        const index = handlers.indexOf(handler);
        if (index >= 0) handlers.splice(index, 1);
      };
    },
  };

  window.__scriptedBridge = {
    calls: () => calls.map(({ command, args }) => ({ command, args })),
    heldCount: (command) => held.filter((call) => call.command === command && !call.settled).length,
    reply(command, reply) {
      answers.set(command, [].concat(reply));
    },
    // Settles the oldest held call of the command; false when there is none.
    release(command, answer) {
      const call = held.find((candidate) => candidate.command === command && !candidate.settled);
      if (!call) return false;
      settle(call, answer);
      return true;
    },
    emit(event, payload) {
      const handlers = listeners.get(event) ?? [];
      if (handlers.length === 0) {
        queuedEvents.set(event, [...(queuedEvents.get(event) ?? []), payload]);
      }
      for (const handler of [...handlers]) handler(payload);
    },
  };

  if (clipboardFails) {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) },
    });
  }
}

// Test-side handle on the double of one page.
export class ScriptedBridge {
  constructor(page) {
    this.page = page;
  }

  static async install(page, { replies = {}, clipboardFails = false } = {}) {
    await page.addInitScript(installScriptedBridge, { replies, clipboardFails });
    return new ScriptedBridge(page);
  }

  calls(command) {
    return this.page
      .evaluate(() => window.__scriptedBridge.calls())
      .then((calls) => (command ? calls.filter((call) => call.command === command) : calls));
  }

  async commands() {
    return (await this.calls()).map((call) => call.command);
  }

  reply(command, reply) {
    return this.page.evaluate(([name, answer]) => window.__scriptedBridge.reply(name, answer), [command, reply]);
  }

  // Waits until the command has a held call, then settles it.
  async release(command, answer) {
    await this.waitForHeld(command);
    return this.page.evaluate(([name, value]) => window.__scriptedBridge.release(name, value), [command, answer]);
  }

  waitForHeld(command, count = 1) {
    return this.page.waitForFunction(
      ([name, wanted]) => window.__scriptedBridge.heldCount(name) >= wanted,
      [command, count],
      { polling: 20 },
    );
  }

  waitForCall(command, count = 1) {
    return this.page.waitForFunction(
      ([name, wanted]) => window.__scriptedBridge.calls().filter((call) => call.command === name).length >= wanted,
      [command, count],
      { polling: 20 },
    );
  }

  emit(event, payload) {
    return this.page.evaluate(([name, value]) => window.__scriptedBridge.emit(name, value), [event, payload]);
  }
}
