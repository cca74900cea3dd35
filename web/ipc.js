// The page's way to the desktop program: commands are POSTs to a reserved path of our own origin,
// marked with a header only fetch can set; events arrive through __vellumkiteEmit, which the
// program calls with the event name and the payload as JSON text.

const IPC_PATH = '/__vellumkite/ipc/';
const listeners = new Map();
// Calls of this page not answered yet, by command name.
const unanswered = new Map();

// How many calls of the command this page made that the program has not answered yet.
export function pendingCalls(name) {
  return unanswered.get(name) ?? 0;
}

// Resolves with the command's result; rejects with its error exactly as the program sent it: a
// {code, message} object or a plain text.
export async function invoke(name, args = {}) {
  unanswered.set(name, pendingCalls(name) + 1);
  try {
    return await call(name, args);
  } finally {
    const left = pendingCalls(name) - 1;
    if (left > 0) unanswered.set(name, left);
    else unanswered.delete(name);
  }
}

async function call(name, args) {
  let response;
  try {
    response = await fetch(IPC_PATH + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'X-VellumKite-IPC': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw `无法连接客户端：${error}`;
  }
  const text = await response.text();
  let value = null;
  if (text.length > 0) {
    try {
      value = JSON.parse(text);
    } catch {
      throw `客户端返回了无法解析的应答（HTTP ${response.status}）`;
    }
  }
  if (!response.ok) throw value;
  return value;
}

// Calls one of the window shell's own operations ("builtin.<group>.<operation>"); the program
// refuses those it does not grant to this page.
export function builtin(group, operation, args = {}) {
  return invoke(`builtin.${group}.${operation}`, args);
}

// Calls handler(payload) for every event of that name; the returned function stops it. The program
// sends only events someone subscribed to, so the first handler of an event subscribes and the last
// one to leave ends the subscription.
export function listen(event, handler) {
  let entry = listeners.get(event);
  if (!entry) {
    entry = { handlers: new Set(), id: builtin('event', 'listen', { event }) };
    entry.id.catch((error) => console.error(`cannot subscribe to ${event}`, error));
    listeners.set(event, entry);
  }
  entry.handlers.add(handler);
  return () => {
    if (!entry.handlers.delete(handler) || entry.handlers.size > 0) return;
    listeners.delete(event);
    entry.id.then((id) => builtin('event', 'unlisten', { event, id })).catch(() => {});
  };
}

function emit(event, payloadText) {
  let payload = null;
  try {
    payload = payloadText === undefined ? null : JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const handler of listeners.get(event)?.handlers ?? []) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`listener of ${event} failed`, error);
    }
  }
}

Object.defineProperty(window, '__vellumkiteEmit', { value: emit, writable: false, configurable: false });
