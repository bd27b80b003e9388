// Prints the content security policy that the shell sends with a page of the
// embedded asset table (default "/index.html"); the page tests serve the built
// page with exactly this header.

#include <iostream>
#include <string_view>

#include "shell/web_assets.hpp"

int main(int argc, char** argv) {
  const std::string_view page = argc > 1 ? argv[1] : "/index.html";
  if (!brelix::web_assets::page_script_hashes(page)) {
    std::cerr << "not an HTML page of the asset table: " << page << '\n';
    return 1;
  }
  std::cout << brelix::web_assets::page_content_security_policy(page);
  return 0;
}
