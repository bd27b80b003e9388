#include "updater/updater.hpp"

namespace brelix {

struct Updater::State {
  UpdaterSettings settings;
};

Updater::Updater(UpdaterSettings settings) : state_(std::make_unique<State>(State{std::move(settings)})) {}
Updater::~Updater() = default;

std::expected<std::string, std::string> Updater::check(std::string_view) {
  return std::unexpected(std::string("update check failed: network error (not yet available)"));
}

std::expected<std::string, std::string> Updater::download_and_install(
    std::string_view, std::function<void(std::string)>) {
  return std::unexpected(std::string("no update pending: run a check first"));
}

}  // namespace brelix
