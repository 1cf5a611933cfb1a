// The WebKit side of the host page API: calls go out through the script message handler "vld" and
// come back through its reply; events come in through deliver(), which the host calls in the page.
// The host puts the window's label in front of this text as `const __vldLabel = "...";`.
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vld;
  if (!channel) return;
  const listeners = [];
  const send = (kind, name, args) =>
    channel.postMessage(JSON.stringify({ kind, name, args: args === undefined ? {} : args })).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  Object.defineProperty(window, '__VLD_TRANSPORT__', {
    value: Object.freeze({
      label: __vldLabel,
      send,
      subscribe: (fn) => { listeners.push(fn); },
      deliver: (event, payload) => {
        for (const fn of listeners.slice()) {
          try { fn(event, payload); } catch (e) { setTimeout(() => { throw e; }, 0); }
        }
      },
    }),
  });
})();
