// The command line of ipc_host.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brelix::ipc_host {

struct HostOptions {
  std::optional<std::string> home;
  std::optional<std::string> app_data;
  std::optional<std::string> resources;
  std::optional<std::string> content_feed;
  std::optional<std::string> content_key;
  std::optional<std::string> ca_file;
  std::optional<std::string> opener_log;
  std::optional<std::string> opener_fails;
  std::optional<std::string> update_feed;
  std::optional<std::string> update_key;
  std::optional<std::string> update_ca;
  std::optional<std::string> update_install_dir;
  // How long one request may take to arrive whole, from its connection's start.
  std::optional<std::string> request_deadline_ms;
  // Once the host stops, how long an answer may take to go out in all.
  std::optional<std::string> answer_deadline_after_stop_ms;
};

inline constexpr std::string_view usage_text =
    "usage: ipc_host --home DIR --app-data DIR --resources DIR\n"
    "                [--content-feed URL] [--content-key BASE64] [--ca-file PEM]\n"
    "                [--opener-log FILE] [--opener-fails TEXT]\n"
    "                [--update-feed URL] [--update-key BASE64] [--update-ca PEM] [--update-install-dir DIR]\n"
    "                [--request-deadline-ms MS] [--answer-deadline-after-stop-ms MS]\n";

// Every option takes one value; an unknown option or a missing value is an
// error text.
std::expected<HostOptions, std::string> parse_options(const std::vector<std::string>& arguments);

}  // namespace brelix::ipc_host
