// The page script module. Vite bundles it, with the
// modules it imports, into the one script under /assets/.
//
// Order at start: the fonts (see fonts.js), the markup, the element map, the
// click handlers, the window focus handler, the periodic timer, then the
// start-up sequence, which nothing waits for.

import './style.css';
import { attachClickHandlers } from './actions.js';
import { buildElementMap } from './elements.js';
import { loadFonts } from './fonts.js';
import { writePage } from './markup.js';
import { appMarkUrl, claudeMarkUrl, codexMarkUrl } from './marks.js';
import { mcpUrl, privacyUrl } from './settings.js';
import { startUp } from './startup.js';
import { startUpdateTimer, watchWindowFocus } from './update-checks.js';

await loadFonts();
writePage(document, { appMarkUrl, claudeMarkUrl, codexMarkUrl, mcpUrl, privacyUrl });
buildElementMap(document);
attachClickHandlers();
watchWindowFocus();
startUpdateTimer();
void startUp();
