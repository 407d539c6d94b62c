// Relays the dashboard page's hello to the service worker and posts the answer back.
window.addEventListener("message", (event) => {
  if (event.source !== window || !event.data || event.data.type !== "velmorant-hello") {
    return;
  }
  chrome.runtime.sendMessage({ type: "velmorant-hello" }, (reply) => {
    window.postMessage(reply || { type: "velmorant-extension", version: null }, "*");
  });
});
