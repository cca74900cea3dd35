// Test stand-in for the automation extension. config.js, written by the test into its copy of
// this folder, defines self.vkTestConfig = { nonce }.
importScripts("config.js");

const port = chrome.runtime.connectNative("com.vellumkite.automation");

// Asset pieces by command id, joined when the command's "execute" arrives.
const pieces = new Map();
// Media requests waiting for their answer, by request id.
const mediaWaiters = new Map();
let nextMediaRequest = 1;

async function sha256Hex(text) {
    const bytes = new TextEncoder().encode(text);
    const digest = await crypto.subtle.digest("SHA-256", bytes);
    return { hex: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join(""), bytes: bytes.length };
}

function reply(message, members) {
    port.postMessage({ kind: "result", sessionId: message.sessionId, commandId: message.commandId, ...members });
}

async function execute(message) {
    const node = message.node;
    const chunks = pieces.get(message.commandId);
    pieces.delete(message.commandId);
    if (chunks) {
        const joined = chunks.join("");
        const digest = await sha256Hex(joined);
        reply(message, { state: "finished", echo: node, assetSha256: digest.hex, assetBytes: digest.bytes, chunkCount: chunks.length });
        return;
    }
    if (node && node.type === "test.bigResult") {
        reply(message, { state: "finished", big: "r".repeat(node.size) });
        return;
    }
    if (node && node.type === "test.media") {
        const requestId = nextMediaRequest++;
        const answer = new Promise((resolve) => mediaWaiters.set(requestId, resolve));
        port.postMessage({ kind: "mediaRequest", sessionId: message.sessionId, requestId, ...node.request });
        reply(message, { state: "finished", media: await answer });
        return;
    }
    if (node && node.type === "recording.arm") {
        reply(message, { state: "finished" });
        const recordingId = node.config.recordingId;
        const batch = (batchId, events, finished) =>
            port.postMessage({ kind: "recordingBatch", sessionId: message.sessionId, batchId, recordingId, events, finished });
        batch(1, [{ id: "e1", type: "click", selector: "#a" }, { id: "e2", type: "input", value: "é\"\n" }], false);
        batch(2, [{ id: "e2", type: "input" }, { id: "e3", type: "submit" }], true);
        return;
    }
    reply(message, { state: "finished", echo: node });
}

port.onMessage.addListener((message) => {
    if (message.kind === "assetChunk") {
        if (!pieces.has(message.commandId))
            pieces.set(message.commandId, []);
        pieces.get(message.commandId)[message.index] = message.data;
    } else if (message.kind === "execute") {
        execute(message);
    } else if (message.kind === "mediaResponse") {
        const resolve = mediaWaiters.get(message.requestId);
        mediaWaiters.delete(message.requestId);
        if (resolve)
            resolve(message);
    }
});

// The host must replace this origin with the one the browser gives it; pairing only succeeds if
// it did.
port.postMessage({ kind: "hello", nonce: self.vkTestConfig.nonce, origin: "chrome-extension://forged/" });
