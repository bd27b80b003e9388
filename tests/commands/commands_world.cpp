#include "commands_world.hpp"

#include <sstream>

namespace brelix::testing {

BundleSpec commands_bundle_spec(const std::string& version, const std::string& variant) {
  BundleSpec spec;
  spec.plugin_version = version;
  spec.extra_files = {{"plugins/brelix/skills/demo/references/guide.md", "guide " + variant + "\n"},
                      {"claude-project/docs/notes.md", "notes " + variant + "\n"}};
  return spec;
}

CommandsWorld::CommandsWorld() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(app_data());
}

BuiltBundle CommandsWorld::ship(const BundleSpec& spec) {
  std::filesystem::remove_all(resources());
  return make_bundle(resources(), spec);
}

std::vector<std::string> CommandsWorld::options(const std::vector<std::string>& extra) const {
  std::vector<std::string> options{"--home",      home().string(),      "--app-data",   app_data().string(),
                                   "--resources", resources().string(), "--opener-log", opener_log().string()};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

std::unique_ptr<IpcHostProcess> CommandsWorld::start(const std::vector<std::string>& extra,
                                                     const std::vector<std::string>& environment) const {
  return std::make_unique<IpcHostProcess>(options(extra), environment);
}

std::vector<std::string> CommandsWorld::opener_lines() const {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(opener_log())) return lines;
  std::istringstream log(read_file(opener_log()));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

nlohmann::ordered_json body_json(const HostReply& reply) { return nlohmann::ordered_json::parse(reply.body); }

}  // namespace brelix::testing
