// The page against the real backend (tools/ipc_host on temporary
// directories): a new user's road through both cards, a changed managed file
// repaired after confirmation, and the Claude folder from install to removal.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';

import { hostForGroup } from './ipc-host.mjs';
import { readPage } from './readers.mjs';
import { artifactPath, browserForFile } from './support.mjs';

const session = browserForFile();

const clickAndSettle = (group, selector) => group.clickAndSettle(selector);
const screenshot = (group, name) => group.page.screenshot({ path: artifactPath(`backend-${name}.png`), fullPage: true });

describe("a new user's road", () => {
  const group = hostForGroup(session);

  it('starts on nothing', async () => {
    const shown = await readPage(group.page);
    assert.equal(shown.codex.title, 'Плагин ещё не установлен');
    assert.equal(shown.claude.title, 'Папка ещё не установлена');
    assert.equal(shown.claude.folder, group.world.claudeFolder());
    assert.equal(shown.version, 'v1.5.0');
    assert.equal(shown.buttons['open-codex'].disabled, true);
    assert.equal(shown.buttons.remove.disabled, true);
    // The compiled-in feeds never resolve: the silent checks fail without a word.
    assert.equal(shown.codex.notice, null);
    assert.deepEqual(group.pageErrors, []);
    await screenshot(group, 'new-user');
  });

  it('prepares, and the card turns ready', async () => {
    const shown = await clickAndSettle(group, '#prepare');
    assert.equal(shown.codex.notice.kind, 'success');
    assert.ok(shown.codex.notice.text.length > 0);
    // The status scan reports a prepared root as installed_bundle.
    assert.match(shown.codex.title, /^Файлы плагина версии \d+\.\d+\.\d+\S* готовы$/);
    assert.equal(shown.buttons['open-codex'].disabled, false);
    assert.equal(shown.buttons.prepare.hidden, true);
    assert.equal(shown.codex.details, null);
    assert.ok(existsSync(join(group.world.codexRoot(), '.agents/plugins/marketplace.json')));
    await screenshot(group, 'prepared');
  });

  it('opens Codex with the deep link', async () => {
    const shown = await clickAndSettle(group, '#open-codex');
    assert.equal(
      shown.codex.notice.text,
      'Codex открыт. Нажмите кнопку установки, войдите в Brelix по email, затем полностью перезапустите Codex и начните новый чат.',
    );
    const lines = group.world.openerLines();
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^codex:\/\//);
  });

  it('removes the prepared files after confirmation c', async () => {
    const shown = await clickAndSettle(group, '#remove');
    assert.deepEqual(group.questions, [
      'Удалить только неизменённые файлы, подготовленные этим приложением? Плагин и OAuth в Codex не изменятся.',
    ]);
    assert.equal(shown.codex.notice.kind, 'success');
    assert.equal(shown.codex.title, 'Плагин ещё не установлен');
    assert.equal(shown.buttons.remove.disabled, true);
    assert.equal(existsSync(join(group.world.codexRoot(), '.agents/plugins/marketplace.json')), false);
  });
});

describe('a managed file changed on disk', () => {
  const group = hostForGroup(session);
  let changed;

  before(async () => {
    await clickAndSettle(group, '#prepare');
    const status = await group.page.evaluate(() => window.__brelix.invoke('get_status'));
    changed = status.files.find((file) => file.path.endsWith('.md')) ?? status.files[0];
    const file = join(group.world.codexRoot(), changed.path);
    writeFileSync(file, `${readFileSync(file, 'utf8')}\nchanged by hand\n`);
  });

  it('shows in the details after verify, and the card offers repair', async () => {
    const shown = await clickAndSettle(group, '#verify');
    assert.deepEqual(shown.codex.notice, { kind: 'success', text: 'Проверка завершена. Контрольные суммы файлов сверены.' });
    assert.equal(shown.codex.title, 'Нужна проверка файлов');
    assert.equal(shown.codex.icon, 'warning');
    assert.deepEqual(shown.codex.details.items, [`${changed.path} — изменён`]);
    assert.equal(shown.buttons.repair.hidden, false);
    await screenshot(group, 'modified');
  });

  it('repairs after confirmation b, keeping a backup', async () => {
    const shown = await clickAndSettle(group, '#repair');
    assert.deepEqual(group.questions, [
      'Изменённые файлы будут сохранены в резервную копию и заменены официальными. Продолжить?',
    ]);
    const backup = shown.codex.notice.text.match(/ Резервная копия: (.+)\.$/)?.[1];
    assert.ok(backup, shown.codex.notice.text);
    assert.ok(existsSync(join(group.world.codexRoot(), backup, changed.path)), backup);
    assert.match(shown.codex.title, /^Файлы плагина версии .+ готовы$/);
    assert.equal(shown.codex.details, null);
    assert.equal(shown.buttons.repair.hidden, true);
  });
});

describe('the Claude folder', () => {
  const group = hostForGroup(session);

  before(async () => {
    await session.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: group.host.origin });
  });

  it('installs', async () => {
    const shown = await clickAndSettle(group, '#claude-prepare');
    assert.deepEqual(shown.claude.notice, {
      kind: 'success',
      text: 'Папка Brelix установлена. Теперь переходите к шагу 2 — подключите MCP в Claude Desktop.',
    });
    assert.equal(shown.claude.title, 'Папка установлена и обновлена');
    assert.deepEqual(shown.claude.steps, ['done', 'current', 'pending']);
    assert.equal(shown.buttons['claude-open'].disabled, false);
    assert.equal(shown.claude.stepActionsHidden, true);
    assert.ok(existsSync(join(group.world.claudeFolder(), 'CLAUDE.md')));
    await screenshot(group, 'claude-installed');
  });

  it('copies the MCP address, read back from the clipboard', async () => {
    const shown = await clickAndSettle(group, '#copy-mcp');
    assert.equal(shown.claude.notice.kind, 'success');
    const copied = await group.page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, shown.claude.mcpUrl);
    assert.match(copied, /^https:\/\/[^/]+\/mcp\/v3$/);
  });

  it('opens in Claude', async () => {
    const shown = await clickAndSettle(group, '#claude-open');
    assert.equal(shown.claude.notice.kind, 'success');
    assert.match(group.world.openerLines().at(-1), /^claude:\/\//);
  });

  it('removes its files after confirmation f, keeping the folder and the documents', async () => {
    const document = join(group.world.claudeFolder(), 'my notes.md');
    writeFileSync(document, 'mine');
    const shown = await clickAndSettle(group, '#claude-remove');
    assert.deepEqual(group.questions, [
      'Удалить из папки Brelix только неизменённые служебные файлы приложения? Ваши собственные документы и сама папка останутся на месте.',
    ]);
    assert.deepEqual(shown.claude.notice, {
      kind: 'success',
      text: 'Служебные файлы Brelix удалены. Ваши документы и сама папка сохранены.',
    });
    assert.equal(shown.claude.title, 'Папка ещё не установлена');
    assert.equal(shown.buttons['claude-remove'].disabled, true);
    assert.equal(existsSync(join(group.world.claudeFolder(), 'CLAUDE.md')), false);
    assert.equal(readFileSync(document, 'utf8'), 'mine');
  });
});
