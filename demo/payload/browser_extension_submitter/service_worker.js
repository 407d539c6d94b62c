// Answers the dashboard's "who are you" through the content bridge.
chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
  if (message && message.type === "velmorant-hello") {
    sendResponse({ type: "velmorant-extension", version: chrome.runtime.getManifest().version });
  }
});
