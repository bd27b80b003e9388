// Build settings of the maker (cmake/settings.cmake), put in by the page build
// (vite.config.js `define`): the MCP connector address and the privacy page.
/* global __BRELIX_MCP_URL__, __BRELIX_PRIVACY_URL__ */

export const mcpUrl = __BRELIX_MCP_URL__;
export const privacyUrl = __BRELIX_PRIVACY_URL__;
