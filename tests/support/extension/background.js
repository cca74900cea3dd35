// Test stand-in for the automation extension. config.js, written by the test into its copy of
// this folder, defines self.vkTestConfig = { nonce }.
importScripts("config.js");

const port = chrome.runtime.connectNative("com.vellumkite.automation");

port.onMessage.addListener((message) => {
    if (message.kind === "execute") {
        port.postMessage({
            kind: "result",
            sessionId: message.sessionId,
            commandId: message.commandId,
            echo: message.node,
        });
    }
});

// The host must replace this origin with the one the browser gives it; pairing only succeeds if
// it did.
port.postMessage({ kind: "hello", nonce: self.vkTestConfig.nonce, origin: "chrome-extension://forged/" });
