// Update checks and installs against the real backend: ipc_host with the
// loopback content server and update server of page_backend_world. A plugin
// release offered and installed, repeated after confirmation g over a
// changed file, a tampered feed in a silent check, and an application update
// checked, downloaded with progress and installed.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { hostForGroup, startBackendWorld } from './ipc-host.mjs';
import { readPage } from './readers.mjs';
import { artifactPath, browserForFile } from './support.mjs';

const session = browserForFile();
const screenshot = (group, name) => group.page.screenshot({ path: artifactPath(`backend-${name}.png`), fullPage: true });
const OPENED = 'Плагин 1.3.0 подготовлен. Подтвердите обновление в Codex, затем полностью перезапустите Codex.';

describe('a plugin release', () => {
  const group = hostForGroup(session, { createWorld: startBackendWorld, prepare: (world) => world.send('publish 1.3.0') });

  it('is offered by the silent check at start', async () => {
    const shown = await readPage(group.page);
    assert.equal(shown.pluginUpdate.title, 'Доступна версия 1.3.0');
    assert.deepEqual(shown.pluginUpdate.button, { text: 'Обновить плагин до 1.3.0', hidden: false, disabled: false });
    // No application release is published: the silent check says nothing.
    assert.equal(shown.codex.notice, null);
    assert.equal(shown.appUpdate, null);
    await screenshot(group, 'plugin-offered');
  });

  it('installs, opens Codex and shows the one-step panel', async () => {
    const shown = await group.clickAndSettle('#install-plugin-update');
    assert.deepEqual(shown.codex.notice, { kind: 'success', text: OPENED });
    assert.equal(shown.pluginUpdate, null);
    assert.equal(shown.oneStep.title, 'Codex открыт — подтвердите обновление');
    assert.equal(shown.codex.title, 'Файлы плагина версии 1.3.0 готовы');
    assert.deepEqual(group.questions, []);
    assert.match(group.world.openerLines().at(-1), /^codex:\/\//);
    await screenshot(group, 'plugin-installed');
  });

  it('finds nothing newer in a manual check afterwards', async () => {
    const shown = await group.clickAndSettle('#update');
    assert.equal(shown.pluginUpdate, null);
    assert.ok(shown.codex.notice, 'the last check to finish leaves its notice');
  });
});

describe('a plugin release over a changed file', () => {
  let changed;
  const group = hostForGroup(session, { createWorld: startBackendWorld, prepare: (world) => world.send('publish 1.3.0') });

  it('asks g, then installs with a backup', async () => {
    await group.clickAndSettle('#prepare');
    const status = await group.page.evaluate(() => window.__brelix.invoke('get_status'));
    changed = status.files.find((file) => file.path.endsWith('.md'));
    const file = join(group.world.codexRoot(), changed.path);
    writeFileSync(file, `${readFileSync(file, 'utf8')}\nmine\n`);

    const shown = await group.clickAndSettle('#install-plugin-update');
    assert.deepEqual(group.questions, [
      'Некоторые файлы плагина изменены. Сохранить резервную копию и заменить их официальной версией?',
    ]);
    assert.equal(shown.codex.notice.kind, 'success');
    const backup = shown.codex.notice.text.match(/^Плагин 1\.3\.0 подготовлен\. .* Резервная копия: (.+)\.$/)?.[1];
    assert.ok(backup, shown.codex.notice.text);
    assert.ok(existsSync(join(group.world.codexRoot(), backup, changed.path)));
    assert.equal(shown.codex.title, 'Файлы плагина версии 1.3.0 готовы');
    // The repeat found the release in the cache: one archive download in all.
    const { requests } = await group.world.send('requests');
    assert.equal(requests.filter((request) => request.endsWith('.tar.gz')).length, 1, requests.join('\n'));
  });
});

describe('a tampered feed', () => {
  const group = hostForGroup(session, {
    createWorld: startBackendWorld,
    prepare: async (world) => {
      await world.send('publish 1.3.0');
      await world.send('tamper-feed');
    },
  });

  it('is reported as an error by the silent check at start', async () => {
    const shown = await readPage(group.page);
    assert.equal(shown.codex.notice.kind, 'error');
    assert.match(shown.codex.notice.text, /^Проверка обновления плагина не выполнена\. .+ Установленная версия продолжит работать\.$/);
    assert.equal(shown.pluginUpdate, null);
    await screenshot(group, 'plugin-tampered');
  });
});

describe('an application release', () => {
  const group = hostForGroup(session, { createWorld: startBackendWorld, prepare: (world) => world.send('app-release 1.6.0') });

  it('is offered by the silent check at start', async () => {
    const shown = await readPage(group.page);
    assert.deepEqual(shown.appUpdate, {
      title: 'Вышла новая версия 1.6.0',
      message: 'Новое окно настроек.',
      button: 'Обновить до 1.6.0',
      downloading: false,
      progress: null,
    });
    assert.deepEqual(shown.tools, { label: 'Установить 1.6.0', caption: 'Новая версия готова' });
    assert.equal(shown.codex.notice, null);
    await screenshot(group, 'app-offered');
  });

  it('downloads with progress, installs and restarts', async () => {
    await group.page.evaluate(() => {
      window.__downloadEvents = [];
      window.__brelix.listen('updater://download', (payload) => window.__downloadEvents.push(payload.event));
    });
    const shown = await group.clickAndSettle('#install-update');
    assert.deepEqual(shown.codex.notice, { kind: 'success', text: 'Обновление установлено. Сейчас приложение перезапустится.' });
    assert.equal(shown.appUpdate.message, 'Обновление установлено. Сейчас приложение перезапустится.');
    assert.equal(shown.tools.caption, 'Обновление проверено и установлено');
    const events = await group.page.evaluate(() => window.__downloadEvents);
    assert.equal(events[0], 'Started');
    assert.equal(events.at(-1), 'Finished');
    assert.ok(events.filter((event) => event === 'Progress').length >= 1, events.join());
    assert.equal(group.world.openerLines().at(-1), 'restart');
  });
});
