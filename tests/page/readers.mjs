// What the page shows, read back for assertions: texts, icon states,
// buttons and notices of the two cards, the panels and the tools button.

// Runs in the page.
function readShownState() {
  const byId = (id) => document.getElementById(id);
  const button = (id) => {
    const element = byId(id);
    return { text: element.textContent.trim(), hidden: element.hidden, disabled: element.disabled };
  };
  const notice = (id) => {
    const element = byId(id);
    const kind = [...element.classList].find((name) => name.startsWith('notice-'))?.slice('notice-'.length) ?? null;
    return element.hidden ? null : { kind, text: element.textContent };
  };
  const iconState = (id) => [...byId(id).classList].find((name) => name.startsWith('is-'))?.slice(3) ?? null;
  const glyph = (id) => byId(id).querySelector('svg path')?.getAttribute('d') ?? null;
  const details = byId('details');
  return {
    version: byId('version').textContent,
    codex: {
      title: byId('status-title').textContent,
      message: byId('status-message').textContent,
      icon: iconState('status-icon'),
      iconGlyph: glyph('status-icon'),
      summary: document.querySelector('.status-summary').dataset.status,
      notice: notice('notice'),
      details: details.hidden
        ? null
        : { heading: details.querySelector('b')?.textContent, items: [...details.querySelectorAll('li')].map((li) => li.textContent), html: details.innerHTML },
    },
    claude: {
      title: byId('claude-title').textContent,
      message: byId('claude-message').textContent,
      icon: iconState('claude-icon'),
      folder: byId('claude-folder').hidden ? null : byId('claude-folder-path').textContent,
      mcpUrl: byId('claude-mcp-url').textContent,
      steps: ['claude-step-folder', 'claude-step-connector', 'claude-step-project'].map((id) => byId(id).dataset.state),
      stepActionsHidden: byId('claude-prepare').parentElement.hidden,
      notice: notice('claude-notice'),
    },
    buttons: Object.fromEntries(
      [
        'prepare', 'open-codex', 'repair', 'install-update', 'install-plugin-update', 'finish-update', 'verify',
        'update', 'logs', 'remove', 'claude-prepare', 'claude-open', 'claude-repair', 'claude-remove', 'copy-mcp',
      ].map((id) => [id, button(id)]),
    ),
    tools: { label: byId('update').querySelector('b').textContent, caption: byId('update-caption').textContent },
    oneStep: byId('codex-update-panel').hidden
      ? null
      : { title: byId('codex-update-title').textContent, message: byId('codex-update-message').textContent, button: byId('finish-update').textContent },
    appUpdate: byId('update-panel').hidden
      ? null
      : {
          title: byId('update-title').textContent,
          message: byId('update-message').textContent,
          button: byId('install-update').textContent,
          downloading: byId('update-panel').classList.contains('is-downloading'),
          progress: byId('update-progress').hidden
            ? null
            : { value: byId('update-progress').hasAttribute('value') ? byId('update-progress').value : null, max: byId('update-progress').max },
        },
    pluginUpdate: byId('plugin-update-panel').hidden
      ? null
      : {
          title: byId('plugin-update-title').textContent,
          message: byId('plugin-update-message').textContent,
          button: button('install-plugin-update'),
          downloading: byId('plugin-update-panel').classList.contains('is-downloading'),
          progress: byId('plugin-update-progress').hidden
            ? null
            : { indeterminate: !byId('plugin-update-progress').hasAttribute('value') },
        },
  };
}

export function readPage(page) {
  return page.evaluate(readShownState);
}
