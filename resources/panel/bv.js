// The page's side of the native bridge: calls by id, replies, events, and the BV global.
(function () {
  'use strict';

  const pending = new Map();   // id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of functions
  let nextId = firstId();

  class BVCallError extends Error {
    constructor(reply) {
      super(reply.message);
      this.name = 'BVCallError';
      this.code = reply.code;
      if (reply.detail !== undefined) this.detail = reply.detail;
      this.quota = reply.quota === true;
    }
  }

  // Each load of the page numbers its calls from a random start, so that a reply for a call of
  // an earlier load (a job that ran on across a reload or a web-process crash) meets no call of
  // this one. The start lies below 2^52, leaving 2^52 ids to count up while every id stays an
  // exact integer.
  function firstId() {
    const words = crypto.getRandomValues(new Uint32Array(2));
    return (words[0] & 0xfffff) * 0x100000000 + words[1] + 1;
  }

  function post(message) {
    window.webkit.messageHandlers.bv.postMessage(message);
  }

  // Replies for ids this page never issued (say, from before a reload) are ignored.
  window.__bvReply = function (id, reply) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (reply && reply.ok === true) {
      call.resolve(reply.data === undefined ? null : reply.data);
    } else if (reply && reply.ok === false) {
      call.reject(new BVCallError(reply));
    } else {
      call.reject(new BVCallError({ code: 'INTERNAL', message: 'The answer could not be read.' }));
    }
  };

  window.__bvEmit = function (name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };

  function call(name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, name, args: args || {} });
      } catch (e) {
        pending.delete(id);
        reject(new BVCallError({ code: 'INTERNAL', message: 'The panel is not connected.' }));
      }
    });
  }

  function on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  }

  function uuid() {
    if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // The project of the latest FCPXML dropped on the panel.
  let project = null;

  function projectOf(xmlText, fileName) {
    const doc = new DOMParser().parseFromString(xmlText, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return null;
    const root = doc.documentElement;
    if (!root || root.nodeName !== 'fcpxml') return null;
    const node = doc.querySelector('project') || doc.querySelector('event');
    const name = (node && node.getAttribute('name')) || fileName || 'Untitled';
    return { name, xml: xmlText };
  }

  async function takeDrop(drop) {
    const response = await fetch(drop.url);
    if (!response.ok) return;
    const found = projectOf(await response.text(), drop.fileName);
    if (!found) return;
    project = Object.assign(found, { url: drop.url, source: drop.source });
    window.__bvEmit('project', project);
  }

  on('fcp', (event) => {
    if (event && event.type === 'drop') takeDrop(event).catch(() => {});
  });

  window.BV = {
    call,
    on,
    auth: { uuid },
    app: { info: undefined },
    timeline: { project: () => project },
  };
})();
