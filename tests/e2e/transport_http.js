// The browser test host's side of the host page API: calls by POST, events by server-sent events.
// The host puts the window's label in front of this text as `const __vldLabel = "...";`.
(() => {
  const listeners = [];
  const send = (kind, name, args) =>
    fetch('/__vld/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ label: __vldLabel, kind, name, args: args === undefined ? {} : args }),
    })
      .then((r) => r.json())
      .then((answer) => {
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  const events = new EventSource('/__vld/events');
  const ready = new Promise((resolve) => { events.onopen = () => resolve(true); });
  events.onmessage = (m) => {
    const e = JSON.parse(m.data);
    for (const fn of listeners.slice()) {
      try { fn(e.event, e.payload); } catch (err) { setTimeout(() => { throw err; }, 0); }
    }
  };
  Object.defineProperty(window, '__VLD_TRANSPORT__', {
    value: Object.freeze({ label: __vldLabel, send, subscribe: (fn) => { listeners.push(fn); }, ready }),
  });
})();
