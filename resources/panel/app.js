// The sample panel: a sign-in screen, the connection state and the dropped project.
(function () {
  'use strict';

  const $ = (selector) => document.querySelector(selector);

  function element(tag, attributes, text) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function drawSignIn() {
    const screen = $('#signin');
    screen.replaceChildren(
      element('h1', {}, 'Brelvo'),
      element('p', { class: 'bv-lead' }, 'Captions and clip repair for Final Cut Pro.'),
      element('button', { type: 'button', id: 'signin-button' }, 'Sign in'),
    );
    $('#signin-button').addEventListener('click', () => {
      BV.call('app:openExternal', { url: 'https://brelvo.com/signin' }).catch(() => {});
    });
  }

  function showConnection(state) {
    const connected = !!(state && state.connected);
    const text = $('#connection .bv-connection-text');
    text.textContent = connected ? 'Connected to Final Cut Pro' : 'Final Cut Pro is not connected';
    $('#connection').classList.toggle('bv-connected', connected);
  }

  function showProject(project) {
    $('#project').textContent = project ? `Project: ${project.name}` : 'Drop a project from Final Cut Pro';
  }

  async function boot() {
    drawSignIn();
    showConnection(null);
    showProject(null);
    BV.on('fcp', (event) => {
      if (event && event.type === 'sequence') showConnection(event.state);
      if (event && event.type === 'hover') document.body.classList.toggle('bv-hover', !!event.on);
    });
    BV.on('project', showProject);
    try {
      showConnection(await BV.call('fcp:state', {}));
    } catch (e) {
      showConnection(null);
    }
    try {
      BV.app.info = await BV.call('app:info', {});
      $('#version').textContent = `Version ${BV.app.info.appVersion || (window.__bvHost || {}).appVersion || ''}`;
    } catch (e) {
      $('#version').textContent = `Version ${(window.__bvHost || {}).appVersion || ''}`;
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})();
