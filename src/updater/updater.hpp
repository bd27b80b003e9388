#pragma once
// The self-updater: reads the signed update feed, downloads the update archive
// with progress events, verifies its minisign signature and swaps the installed
// directory for the new one in one atomic rename. Free of any GUI toolkit: the
// window only forwards the page's calls and events here.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brelix {

struct UpdaterSettings {
  std::string endpoint;               // update feed URL (compiled-in default: BRELIX_UPDATE_FEED_URL)
  std::string pubkey;                 // base64 of a minisign public-key file (default: BRELIX_UPDATE_PUBLIC_KEY)
  std::string current_version;        // the running program's version
  std::string extra_roots_pem;        // test CA, empty in the shipped build
  std::filesystem::path install_dir;  // the directory of the running executable
};

// One per process and safe to call from several threads; keeps the update
// found by the last successful check for download_and_install.
class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // `{allowDowngrades, timeout}` -> JSON text of the update found ("null" when
  // none), or an error text naming its cause. Runs on a worker thread.
  std::expected<std::string, std::string> check(std::string_view arguments_json);

  // Downloads, verifies and installs the pending update, sending each
  // `updater://download` event payload (JSON text) through `emit`. Resolves
  // with "null" once installed. Runs on a worker thread.
  std::expected<std::string, std::string> download_and_install(
      std::string_view arguments_json, std::function<void(std::string event_payload_json)> emit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brelix
