// The reference window's stand-in for the program's bridge (window.__brelix),
// put into the program's page before the page's script runs. The benchmark
// puts a line `const scenario = {...};` in front of it:
//
//   answers   command -> {ok: true, value} or {ok: false, error}: what the page
//             gets back at once; a command without one never answers
//   nextTask  true: every answer comes in a task of its own, as a real
//             bridge's reply does, instead of within the calling task
//   hold      command -> ms: answer that command only after this long
//   click     id of a button to click as soon as it is shown and enabled
//   frames    true: log the time of every animation frame until a held
//             command is answered
//
// It logs "<name> <wall-clock ms>" lines through the window's report handler:
// the end of the document's response ("response-end"), every performance mark
// of the page ("mark-<name>"), the click ("clicked"),
// the answer of a held command ("released-<command>") and the frames ("raf").
(() => {
  const report = (text) => window.webkit.messageHandlers.report.postMessage(text);
  const wall = () => performance.timeOrigin + performance.now();

  window.addEventListener('load', () => {
    const [navigation] = performance.getEntriesByType('navigation');
    report(`response-end ${performance.timeOrigin + navigation.responseEnd}`);
  });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) report(`mark-${entry.name} ${performance.timeOrigin + entry.startTime}`);
  }).observe({ entryTypes: ['mark'] });

  const frames = [];
  if (scenario.frames) {
    const sample = (time) => {
      frames.push(performance.timeOrigin + time);
      requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  }

  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function invoke(command) {
    const answer = scenario.answers[command];
    if (!answer) return new Promise(() => {});
    if (scenario.nextTask) await later(0);
    const hold = scenario.hold?.[command];
    if (hold) {
      await later(hold);
      report(`released-${command} ${wall()}`);
      if (frames.length > 0) report(frames.map((time) => `raf ${time}`).join('\n'));
    }
    if (answer.ok) return structuredClone(answer.value);
    throw structuredClone(answer.error);
  }

  const listen = () => () => {};
  Object.defineProperty(window, '__brelix', { value: Object.freeze({ invoke, listen }), enumerable: true });

  if (scenario.click) {
    const clickWhenReady = () => {
      const button = document.getElementById(scenario.click);
      if (button && button.getClientRects().length > 0 && !button.disabled) {
        report(`clicked ${wall()}`);
        button.click();
      } else {
        setTimeout(clickWhenReady, 20);
      }
    };
    clickWhenReady();
  }
})();
