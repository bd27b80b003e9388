// Page build: index.html, one script module, one style sheet, the
// Codex mark and the four fonts, with content-hashed names under /assets/.
//
// Inputs from the environment, set by cmake/page.cmake:
//   BRELIX_PAGE_OUT_DIR   the output directory (default: ../dist, as the
//                         configuration names it; the CMake build puts it in
//                         the build tree)
//   BRELIX_MCP_URL        the maker's MCP connector address
//   BRELIX_PRIVACY_URL    the maker's privacy page
// The two addresses default to the values in cmake/settings.cmake, so that a
// plain `npm run build` gives the same page as the CMake build.

import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const uiDir = dirname(fileURLToPath(import.meta.url));

function buildSetting(name) {
  const fromEnvironment = process.env[name];
  if (fromEnvironment) {
    return fromEnvironment;
  }
  const settings = readFileSync(resolve(uiDir, '../cmake/settings.cmake'), 'utf8');
  const match = settings.match(new RegExp(`set\\(${name} "([^"]*)"`));
  if (!match) {
    throw new Error(`${name} is neither in the environment nor in cmake/settings.cmake`);
  }
  return match[1];
}

function httpsAddress(name) {
  const value = buildSetting(name);
  if (new URL(value).protocol !== 'https:') {
    throw new Error(`${name} must be an https address: ${value}`);
  }
  return value;
}

export default defineConfig({
  root: uiDir,
  base: '/',
  publicDir: false,
  logLevel: 'warn',
  define: {
    __BRELIX_MCP_URL__: JSON.stringify(httpsAddress('BRELIX_MCP_URL')),
    __BRELIX_PRIVACY_URL__: JSON.stringify(httpsAddress('BRELIX_PRIVACY_URL')),
  },
  build: {
    outDir: process.env.BRELIX_PAGE_OUT_DIR || resolve(uiDir, '../dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    // Every asset is a file of its own: nothing is inlined into the script.
    assetsInlineLimit: 0,
    // The web view supports module preloading; no polyfill in the script.
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    copyPublicDir: false,
  },
});
