// The bridge script that a host gives the page before the page's own code.
#pragma once

#include <string>
#include <string_view>

namespace brelix::shell {

// `transport` (a script body that carries calls to the host and defines
// window.__brelix with the hub of `pageEvents()`) together with the shared
// event hub, in one function scope that does nothing when a bridge is there.
std::string page_bridge_script(std::string_view transport);

}  // namespace brelix::shell
