// ipc_host against the loopback HTTPS content server: releases built from
// real bundles, archived by GNU tar and signed with a fresh test key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache_test_support.hpp"
#include "commands_world.hpp"

namespace brelix::testing {

struct PublishedRelease {
  BuiltBundle bundle;
  std::string archive;
  nlohmann::ordered_json manifest;
  std::string archive_path;  // served path of the archive, "/codex-plugin-content/<file>"
};

class ContentCommandsWorld : public CommandsWorld {
 public:
  ContentCommandsWorld();

  const ContentTestWorld& content() const { return content_; }

  // Builds, archives and publishes a release of `version` as the feed; the
  // change, when given, edits the manifest before it is signed.
  PublishedRelease publish(const std::string& version, const std::string& variant = "one",
                           const std::function<void(nlohmann::ordered_json&)>& change = {});

  // The host options plus the content feed, its key and the test CA.
  std::unique_ptr<IpcHostProcess> start_content_host(const std::vector<std::string>& extra = {},
                                                     const std::vector<std::string>& environment = {}) const;

  // Server requests since the last call, as "GET <path>".
  std::vector<std::string> new_requests();

  std::filesystem::path cache() const { return app_data() / "content-cache"; }

 private:
  ContentTestWorld content_;
  std::size_t requests_seen_ = 0;
  int releases_made_ = 0;
};

}  // namespace brelix::testing
