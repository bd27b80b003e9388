// A temporary home, application data and resource directory for ipc_host,
// with real bundles shipped as its resources and its opener log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_fixture.hpp"
#include "ipc_host_process.hpp"
#include "test_files.hpp"

namespace brelix::testing {

// A bundle of `version` with a second skill resource and a second Claude
// file; `variant` changes the content of the resource.
BundleSpec commands_bundle_spec(const std::string& version, const std::string& variant = "one");

class CommandsWorld {
 public:
  CommandsWorld();

  std::filesystem::path home() const { return temp_ / "home"; }
  std::filesystem::path app_data() const { return temp_ / "app-data"; }
  std::filesystem::path resources() const { return temp_ / "resources"; }
  std::filesystem::path opener_log() const { return temp_ / "opener.log"; }
  std::filesystem::path codex_root() const { return app_data() / "marketplace"; }
  std::filesystem::path claude_folder() const { return home() / "Brelix"; }
  const TempDir& temp() const { return temp_; }

  // Replaces the host's shipped bundle (the host reads it again at every
  // command, so a running host sees the change).
  BuiltBundle ship(const BundleSpec& spec);

  // --home, --app-data, --resources and --opener-log, then `extra`.
  std::vector<std::string> options(const std::vector<std::string>& extra = {}) const;
  std::unique_ptr<IpcHostProcess> start(const std::vector<std::string>& extra = {},
                                        const std::vector<std::string>& environment = {}) const;

  std::vector<std::string> opener_lines() const;

 private:
  TempDir temp_;
};

// The parsed body of a reply (keys in their order), for field checks.
nlohmann::ordered_json body_json(const HostReply& reply);

}  // namespace brelix::testing
