/*
 * Turns the command line into HostOptions by looking each option name up in a table of pointers to
 * its fields and storing the argument after it as that field's value; the values are not checked
 * here.
 */
#include "options.hpp"

#include <map>

namespace brelix::ipc_host {

std::expected<HostOptions, std::string> parse_options(const std::vector<std::string>& arguments) {
  HostOptions options;
  const std::map<std::string, std::optional<std::string> HostOptions::*> fields{
      {"--home", &HostOptions::home},
      {"--app-data", &HostOptions::app_data},
      {"--resources", &HostOptions::resources},
      {"--content-feed", &HostOptions::content_feed},
      {"--content-key", &HostOptions::content_key},
      {"--ca-file", &HostOptions::ca_file},
      {"--opener-log", &HostOptions::opener_log},
      {"--opener-fails", &HostOptions::opener_fails},
      {"--update-feed", &HostOptions::update_feed},
      {"--update-key", &HostOptions::update_key},
      {"--update-ca", &HostOptions::update_ca},
      {"--update-install-dir", &HostOptions::update_install_dir},
      {"--request-deadline-ms", &HostOptions::request_deadline_ms},
      {"--answer-deadline-after-stop-ms", &HostOptions::answer_deadline_after_stop_ms},
  };
  // Reads the arguments in pairs of name and value, so a value is never taken for a name: in
  // {"--home", "--resources"} the text "--resources" becomes the home value.
  for (std::size_t index = 0; index < arguments.size(); index += 2) {
    const auto field = fields.find(arguments[index]);
    if (field == fields.end()) return std::unexpected("unknown option " + arguments[index]);
    // An option in last place, as in {"--home"}, has no value and is refused.
    if (index + 1 >= arguments.size()) return std::unexpected("option " + arguments[index] + " needs a value");
    // A repeated option keeps its last value.
    options.*(field->second) = arguments[index + 1];
  }
  return options;
}

}  // namespace brelix::ipc_host
