// The page script module. Vite bundles it, with the
// modules it imports, into the one script under /assets/.
//
// Order at start (`startUp`): the markup, the element map, the
// click handlers, the window focus handler, the periodic timer, then the
// start-up sequence. This file holds the first two; the rest plug in below.

import './style.css';
import { buildElementMap } from './elements.js';
import { writePage } from './markup.js';
import { appMarkUrl, claudeMarkUrl, codexMarkUrl } from './marks.js';
import { mcpUrl, privacyUrl } from './settings.js';

// The markup and the element map, before anything else runs.
writePage(document, { appMarkUrl, claudeMarkUrl, codexMarkUrl, mcpUrl, privacyUrl });
const elements = buildElementMap(document);

// Status rendering, the click handlers with `startUp`, and the update checks
// with their focus handler and periodic timer are called from
// here with `elements`, in that order; the shell's page-side library (IPC
// bridge, updater, process restart) is bundled in with them.
void elements;
