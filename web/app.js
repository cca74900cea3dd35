import { builtin, invoke, listen, pendingCalls } from './ipc.js';

const $ = (id) => document.getElementById(id);

// A command error is a {code, message} object or a plain text; the user sees the message only
// (the code is for the program). A command this build does not offer yet answers with a text
// like any other refusal.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function showError(element, error) {
  element.textContent = errorText(error);
  element.classList.add('error');
}

function showList(element, items, empty, describe) {
  element.classList.remove('error');
  element.replaceChildren();
  if (!Array.isArray(items) || items.length === 0) {
    element.textContent = empty;
    return;
  }
  const list = document.createElement('ul');
  for (const item of items) {
    const entry = document.createElement('li');
    entry.textContent = describe(item);
    list.append(entry);
  }
  element.append(list);
}

const STATUS = { starting: '启动中', running: '运行中', exited: '已退出', stopped: '已停止' };

async function refreshHealth() {
  try {
    const health = await invoke('health');
    $('health-status').textContent = `${health.status}（${health.service}）`;
    $('health-status').classList.remove('error');
  } catch (error) {
    showError($('health-status'), error);
  }
  try {
    const info = await invoke('desktop_update_info');
    $('version').textContent = typeof info?.version === 'string' ? info.version : '未知';
    $('version').classList.remove('error');
  } catch (error) {
    showError($('version'), error);
  }
}

// An account browser in window mode outlives a program that was killed, and the next start's own
// records do not know it; the program finds it by the profile it holds.
const OUTSIDE = '在本程序之外运行，请关闭该账号的浏览器窗口';

async function outsideBrowsers() {
  try {
    const outside = await invoke('list_outside_account_browsers');
    return Array.isArray(outside) ? outside : [];
  } catch (error) {
    console.error('browsers outside this program unavailable', error);
    return [];
  }
}

async function refreshRuntimes() {
  try {
    const [runtimes, outside] = await Promise.all([invoke('get_local_runtime_state'), outsideBrowsers()]);
    const entries = [
      ...(Array.isArray(runtimes) ? runtimes : []).map((r) => `${r.accountId} · ${STATUS[r.status] ?? r.status}`),
      ...outside.map((o) => `${o.accountId} · ${OUTSIDE}`),
    ];
    showList($('runtimes'), entries, '本机没有账号浏览器在运行', (entry) => entry);
  } catch (error) {
    showError($('runtimes'), error);
  }
  try {
    const sessions = await invoke('list_ephemeral_sessions');
    showList($('sessions'), sessions, '没有临时会话',
      (s) => `${s.sessionId ?? s.id} · ${STATUS[s.status] ?? s.status}`);
  } catch (error) {
    showError($('sessions'), error);
  }
}

async function refreshGateway() {
  try {
    const status = await invoke('mcp_status');
    const clients = Array.isArray(status.clients) ? status.clients.length : 0;
    $('gateway').textContent = status.ready ? `已就绪，已连接 ${clients} 个客户端` : '未就绪';
    $('gateway').classList.remove('error');
  } catch (error) {
    showError($('gateway'), error);
  }
}

function refreshAll() {
  return Promise.all([refreshHealth(), refreshRuntimes(), refreshGateway()]);
}

// An account browser may start or end at any time (the platform's own UI, an agent, the browser's
// own window), so the runtime cards are read again every second, as the platform's UI does: one
// read at a time, so reads that answer slowly (a busy disk, a loaded machine) do not pile up.
const RUNTIME_POLL_MS = 1000;

async function pollRuntimes() {
  await refreshRuntimes();
  setTimeout(pollRuntimes, RUNTIME_POLL_MS);
}

// Closing the window is held back by the program; it asks here, and only finish_desktop_exit ends
// it. A request that arrives while an earlier one is being handled is ignored. The check waits
// until the account-data transfers in flight have ended (a commit is never cut off), which can take
// as long as a stalled transfer's own time-out: the dialog then says what it waits for, and 取消
// stays usable. The program names the transfers the check waits for ("desktop-exit-waiting"), as a
// page loaded after they started has no call of its own to tell it. An answer that comes after 取消
// changes nothing.
const TRANSFER_COMMANDS = ['restore_account_user_data', 'commit_account_user_data'];
const WAITING_FOR_TRANSFERS = '正在等待账号数据同步结束…';
let exitInProgress = false;
let exitRequest = 0;
let exitChecking = false;

async function confirmExit() {
  if (exitInProgress) return;
  exitInProgress = true;
  const request = ++exitRequest;
  const dialog = $('exit-dialog');
  const message = $('exit-message');
  const confirm = $('exit-confirm');
  confirm.disabled = true;
  message.classList.remove('error');
  const transferring = TRANSFER_COMMANDS.some((name) => pendingCalls(name) > 0);
  message.textContent = transferring ? WAITING_FOR_TRANSFERS : '正在检查是否可以退出…';
  if (!dialog.open) dialog.showModal();
  exitChecking = true;
  try {
    await invoke('check_desktop_can_leave');
    if (request !== exitRequest) return;
    message.textContent = '确定要退出 Vellum Kite 吗？';
    confirm.disabled = false;
  } catch (error) {
    if (request !== exitRequest) return;
    showError(message, error);
    exitInProgress = false;
  } finally {
    if (request === exitRequest) exitChecking = false;
  }
}

function showExitWaiting(payload) {
  const transfers = Array.isArray(payload?.transfers) ? payload.transfers : [];
  if (exitInProgress && exitChecking && transfers.length > 0) $('exit-message').textContent = WAITING_FOR_TRANSFERS;
}

async function finishExit() {
  $('exit-confirm').disabled = true;
  try {
    await invoke('finish_desktop_exit');
  } catch (error) {
    showError($('exit-message'), error);
    exitInProgress = false;
  }
}

function cancelExit() {
  $('exit-dialog').close();
  exitRequest += 1;
  exitInProgress = false;
  exitChecking = false;
}

// The system full-screen mode of window "main"; the window's resize event keeps the button true.
async function refreshFullscreen() {
  try {
    const on = await builtin('window', 'is_fullscreen');
    $('fullscreen').textContent = on ? '退出全屏' : '全屏';
    $('fullscreen').dataset.on = String(on);
  } catch (error) {
    console.error('full-screen state unavailable', error);
  }
}

async function toggleFullscreen() {
  try {
    const on = await builtin('window', 'is_fullscreen');
    await builtin('window', 'set_fullscreen', { fullscreen: !on });
  } catch (error) {
    showError($('notice'), `无法切换全屏：${errorText(error)}`);
  }
}

// Invitation links: those the program was started with, and those a later start hands over. The
// program lower-cases the scheme only; the link's host must be "invite", compared without regard
// to case, as URL hosts are. The path and query are shown with their non-ASCII characters decoded
// (a link arrives percent-encoded), for reading only; ASCII escapes, malformed UTF-8 and anything
// not plainly visible stays encoded, so what is shown cannot pass for another link: controls,
// blanks and fillers (Hangul fillers and the braille blank draw nothing but are no blanks to
// Unicode), marks (which draw over their neighbour, a slash or a letter), code points a renderer
// may draw as nothing, and look-alikes of the characters that part a link or start an escape
// (/ ? # @ %). A link is shown cut to its start: the card holds a line or two, not a pasted document.
const INVITE_SCHEME = 'vellumkite:';
const INVITE_HOST = 'invite';
const SHOWN_LINK_CHARS = 200;
const ENCODED_NON_ASCII = /(?:%[89A-Fa-f][0-9A-Fa-f])+/g;
// Drawn as nothing or over a neighbour: controls, blanks, marks, default-ignorable code points (the
// Hangul fillers among them, named all the same) and the braille blank, a symbol to Unicode; then
// look-alikes of /, ? and # that no compatibility folding turns into them.
const NOT_SHOWN_DECODED = new RegExp(
  '[\\p{C}\\p{Z}\\p{M}\\p{Default_Ignorable_Code_Point}' +
    '\\u115F\\u1160\\u3164\\uFFA0\\u2800' +
    '\\u1735\\u2041\\u2044\\u2215\\u2571\\u27CB\\u29F8\\u2CC6\\u2F03\\u3033\\u31D3' +
    '\\u0241\\u0294\\u097D\\u13AE\\uA6EB\\u266F]',
  'u',
);
// Look-alikes that compatibility folding turns into one of those (the fullwidth and small forms, ⁇).
const FOLDS_TO_SEPARATOR = /[/?#@%]/;

function shownDecoded(text) {
  return !NOT_SHOWN_DECODED.test(text) && !FOLDS_TO_SEPARATOR.test(text.normalize('NFKC'));
}

function decodeNonAscii(text) {
  return text.replace(ENCODED_NON_ASCII, (encoded) => {
    let decoded;
    try {
      decoded = decodeURIComponent(encoded);
    } catch {
      return encoded;
    }
    return shownDecoded(decoded) ? decoded : encoded;
  });
}

// The link with its path and query decoded for reading; the scheme and host stay as they came.
function readableLink(url) {
  const authority = url.indexOf('//') + 2;
  const rest = url.slice(authority).search(/[/?#]/);
  if (rest < 0) return url;
  const start = authority + rest;
  const fragment = url.indexOf('#', start);
  const end = fragment < 0 ? url.length : fragment;
  return url.slice(0, start) + decodeNonAscii(url.slice(start, end)) + url.slice(end);
}

export function invitationText(url) {
  if (typeof url !== 'string') return null;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== INVITE_SCHEME || parsed.hostname.toLowerCase() !== INVITE_HOST) return null;
  const shown = [...readableLink(url)];
  return shown.length > SHOWN_LINK_CHARS ? `${shown.slice(0, SHOWN_LINK_CHARS).join('')}…` : shown.join('');
}

function showDeepLink(url) {
  const text = invitationText(url);
  if (text !== null) $('deep-link').textContent = text;
}

async function readStartDeepLinks() {
  try {
    const urls = await builtin('deep_link', 'get_current');
    for (const url of urls ?? []) showDeepLink(url);
  } catch (error) {
    console.error('deep links unavailable', error);
  }
}

// The application-data folder, under which account profiles and disposable sessions live.
export async function appDataPath(...parts) {
  const base = await builtin('path', 'resolve_directory', { directory: 'appData' });
  return builtin('path', 'join', { paths: [base, ...parts] });
}

// The user's download folder and the program's part of it.
export async function downloadPath(...parts) {
  const base = await builtin('path', 'resolve_directory', { directory: 'download' });
  return builtin('path', 'join', { paths: [base, 'VellumKite', ...parts] });
}

async function refreshFolders() {
  try {
    $('data-dir').textContent = await appDataPath();
    $('data-dir').classList.remove('error');
  } catch (error) {
    showError($('data-dir'), error);
  }
}

listen('desktop-exit-requested', () => { confirmExit(); });
listen('desktop-exit-waiting', (payload) => { showExitWaiting(payload); });
listen('deep-link-opened', (url) => { showDeepLink(url); });
listen('window-resized', () => { refreshFullscreen(); });
$('exit-cancel').addEventListener('click', () => { cancelExit(); });
$('exit-dialog').addEventListener('cancel', () => { exitRequest += 1; exitInProgress = false; });
$('fullscreen').addEventListener('click', () => { toggleFullscreen(); });
$('exit-confirm').addEventListener('click', () => { finishExit(); });
$('refresh').addEventListener('click', () => { refreshAll(); });

Promise.all([refreshAll(), readStartDeepLinks(), refreshFullscreen(), refreshFolders()]).then(() => {
  document.documentElement.dataset.loaded = 'true';
  setTimeout(pollRuntimes, RUNTIME_POLL_MS);
});
