// How a child process that a test started has ended, so that the test can
// tell the end it expects from any other: a sanitizer's exit status, an
// abort, a signal no one sent.

// Resolves with { code, signal } once `child` has ended.
export function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

export function describeEnd({ code, signal }) {
  return code === null ? `was killed by ${signal}` : `exited with status ${code}`;
}

// Sends SIGTERM to `child`, a program that answers it with its normal exit,
// and throws unless it then exits with status 0 within `patienceMs`; one
// still running then is killed with SIGKILL. `stderr()` gives what it wrote
// there, for the message.
export async function stopChild(child, { name, stderr = () => '', patienceMs = 60_000 }) {
  child.kill('SIGTERM');
  let overdue = false;
  const timer = setTimeout(() => {
    overdue = true;
    child.kill('SIGKILL');
  }, patienceMs);
  const end = await ended(child);
  clearTimeout(timer);
  if (overdue) throw new Error(`${name} did not end within ${patienceMs} ms of SIGTERM: ${stderr()}`);
  if (end.code !== 0) throw new Error(`${name}, stopped with SIGTERM, ${describeEnd(end)}: ${stderr()}`);
}
