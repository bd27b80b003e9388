/*
 * Wraps the embedded event-hub source and a transport in one strict-mode function that returns at
 * once if window.__brelix already exists.
 */
#include "shell/page_scripts.hpp"

extern "C" const char brelix_page_events_js[];

namespace brelix::shell {

std::string page_bridge_script(std::string_view transport) {
  std::string script = "(() => {\n'use strict';\nif (window.__brelix) return;\n";
  script += brelix_page_events_js;
  script += '\n';
  script += transport;
  script += "\n})();\n";
  return script;
}

}  // namespace brelix::shell
