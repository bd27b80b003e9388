// ipc_host: the program's commands and the page's facilities behind a
// loopback HTTP server, without a window. A test and development tool: it
// takes its directories and content settings from the command line, and its
// opener and restart only write lines to a log.
//
//   POST /ipc/<name>          one page call; the body is its JSON object of arguments
//                             (none, or an empty one, is {})
//   GET  /, /<asset>          the embedded page under the window's security policy
//   GET  /__test__/bridge.js  window.__brelix over fetch
//   GET  /__test__/events     long poll of the events sent to the page (?after=N[&wait=ms])
//   POST /__test__/events     sends {"event", "payload"} to the page, as a facility would
//
// Every request must arrive whole within a deadline and carry at most 1 MiB
// of body (http_server.hpp). SIGTERM or SIGINT ends the host through its
// normal exit (shutdown.hpp).
#include <csignal>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/json.hpp"
#include "commands/command_dispatch.hpp"
#include "commands/worker_pool.hpp"
#include "content/https.hpp"
#include "event_queue.hpp"
#include "http_server.hpp"
#include "options.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_scripts.hpp"
#include "shell/web_assets.hpp"
#include "shutdown.hpp"
#include "updater/updater.hpp"

// The text of bridge.js, compiled in by the build (cmake/ipc_host.cmake).
extern "C" const char ipc_host_bridge_js[];

namespace brelix::ipc_host {
namespace {

inline constexpr std::size_t worker_count = 4;
inline constexpr std::chrono::milliseconds event_poll_patience{20'000};

std::string read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "https://host:port/path" -> "https://host:port"
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path_start = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

// The opener of this host: a line in the log for each address or directory
// opened, or the configured failure.
class OpenerLog {
 public:
  explicit OpenerLog(const HostOptions& options) : path_(options.opener_log), failure_(options.opener_fails) {}

  std::expected<void, std::string> open(std::string_view target) {
    if (failure_) return std::unexpected(*failure_);
    write_line(target);
    return {};
  }

  void write_line(std::string_view line) {
    const std::lock_guard lock(mutex_);
    if (!path_) {
      std::cerr << "opened: " << line << std::endl;
      return;
    }
    std::ofstream log(*path_, std::ios::app | std::ios::binary);
    log << line << '\n';
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> path_;
  std::optional<std::string> failure_;
};

PathOrError given_path(const std::optional<std::string>& value, std::string_view option) {
  if (!value) return std::unexpected("ipc_host was started without " + std::string(option));
  return std::filesystem::path(*value);
}

ContentSettings content_settings(const HostOptions& options) {
  ContentSettings settings;
  if (options.content_feed) settings.feed_url = *options.content_feed;
  if (options.content_key) settings.public_key = *options.content_key;
  if (options.content_feed || options.ca_file) {
    settings.network = ContentNetworkSettings{
        .allowed_bundle_origin = origin_of(settings.feed_url),
        .trusted_roots_pem = options.ca_file ? TrustedRoots(read_text_file(*options.ca_file)) : TrustedRoots::builtin(),
    };
  }
  return settings;
}

UpdaterSettings updater_settings(const HostOptions& options) {
  return UpdaterSettings{
      .endpoint = options.update_feed.value_or(std::string(config::update_feed_url)),
      .pubkey = options.update_key.value_or(std::string(config::update_public_key)),
      .current_version = std::string(config::installer_version),
      .extra_roots_pem = options.update_ca ? read_text_file(*options.update_ca) : std::string(),
      .install_dir = options.update_install_dir.value_or(std::string()),
  };
}

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
};

HttpAnswer json_answer(int status, std::string body) { return {status, std::move(body), "application/json"}; }
HttpAnswer text_answer(int status, std::string body) { return {status, std::move(body), "text/plain; charset=utf-8"}; }
HttpAnswer unknown_command(std::string_view name) { return text_answer(404, "command " + std::string(name) + " not found"); }

// Everything one running host holds.
class Host {
 public:
  explicit Host(const HostOptions& options)
      : opener_(options), updater_(updater_settings(options)), pool_(worker_count) {
    auto app = std::make_shared<AppHandle>();
    app->app_data_dir = [path = options.app_data] { return given_path(path, "--app-data"); };
    app->home_dir = [path = options.home] { return given_path(path, "--home"); };
    app->resolve_resource = [path = options.resources](std::string_view name) -> PathOrError {
      auto directory = given_path(path, "--resources");
      if (!directory) return directory;
      return *directory / name;
    };
    app->open = [this](std::string_view target) { return opener_.open(target); };
    app->spawn = [this](std::function<void()> task) { pool_.spawn(std::move(task)); };
    // The content updates' steps on the target roots take their turn with the
    // synchronous commands, as on the window's command thread.
    app->run_in_lane = [this](const std::function<void()>& step) {
      const std::lock_guard lane(main_thread_);
      step();
      return true;
    };
    app->content = content_settings(options);
    app_ = app;

    router_.register_facility("opener", shell::opener_facility([this](std::string_view url) { return opener_.open(url); }));
    router_.register_facility("process", shell::process_facility(shell::ProcessControl{
                                             .restart = [this] { opener_.write_line("restart"); },
                                             .exit = [this] { opener_.write_line("exit"); },
                                         }));
    router_.register_facility(
        "updater",
        shell::updater_facility(
            shell::UpdaterCalls{
                .check = [this](std::string_view arguments) { return updater_.check(arguments); },
                .download_and_install =
                    [this](std::string_view arguments, std::function<void(std::string)> emit) {
                      return updater_.download_and_install(arguments, std::move(emit));
                    },
            },
            [this](std::function<void()> task) { pool_.spawn(std::move(task)); },
            [this](std::string_view event, std::string payload) { events_.emit(std::string(event), std::move(payload)); }));
    router_.install_command_handler(command_dispatch, app_);
  }

  // One page call, answered once it has finished (on whatever thread).
  HttpAnswer call(const std::string& name, std::string arguments_json) {
    auto answered = std::make_shared<std::promise<HttpAnswer>>();
    auto answer = answered->get_future();
    {
      // The window runs the synchronous commands one at a time on its command
      // thread; this lock stands for that thread.
      const std::lock_guard lane(main_thread_);
      if (name.starts_with("plugin:")) {
        // A name that is no facility call ("plugin:updater") is unknown, as
        // any other unknown name is, not a refused facility call.
        if (!shell::parse_facility_call(name)) return unknown_command(name);
        router_.invoke(name, std::move(arguments_json), [answered](shell::PageReply reply) {
          answered->set_value(reply.kind == shell::PageReply::Kind::result ? json_answer(200, std::move(reply.body))
                              : reply.kind == shell::PageReply::Kind::client_error
                                  ? json_answer(400, std::move(reply.body))
                                  : text_answer(422, std::move(reply.body)));
        });
      } else {
        CommandRequest request{name, std::move(arguments_json), [answered](CommandReply reply) {
                                 switch (reply.kind) {
                                   case CommandReply::Kind::result:
                                     answered->set_value(json_answer(200, std::move(reply.body)));
                                     break;
                                   case CommandReply::Kind::client_error:
                                     answered->set_value(json_answer(400, std::move(reply.body)));
                                     break;
                                   case CommandReply::Kind::argument_error:
                                     answered->set_value(text_answer(422, std::move(reply.body)));
                                     break;
                                 }
                               }};
        if (!command_dispatch(app_, std::move(request))) return unknown_command(name);
      }
    }
    return answer.get();
  }

  EventQueue& events() { return events_; }

 private:
  // Stands for the window's command thread: the synchronous commands and the
  // content updates' steps on the target roots hold it one at a time.
  std::mutex main_thread_;
  OpenerLog opener_;
  Updater updater_;
  EventQueue events_;
  std::shared_ptr<const AppHandle> app_;
  shell::PageCallRouter router_;
  // Last, so that it goes first: its threads finish the tasks still queued,
  // which use every member above, before any of them goes.
  WorkerPool pool_;
};

void set_answer(httplib::Response& response, const HttpAnswer& answer) {
  response.status = answer.status;
  response.set_content(answer.body, answer.content_type.c_str());
}

void serve_asset(const httplib::Request& request, httplib::Response& response) {
  const std::string path = request.path == "/" ? "/index.html" : request.path;
  const auto asset = web_assets::lookup(path);
  if (!asset) {
    set_answer(response, text_answer(404, "not found"));
    return;
  }
  response.set_header("Content-Security-Policy", web_assets::page_content_security_policy(path));
  response.set_content(asset->bytes, std::string(asset->media_type).c_str());
}

std::string events_json(const std::vector<HostEvent>& events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& event : events) {
    list.push_back({{"sequence", event.sequence},
                    {"event", event.name},
                    {"payload", nlohmann::ordered_json::parse(event.payload_json, nullptr, false)}});
  }
  return list.dump();
}

constexpr std::string_view ipc_path_prefix = "/ipc/";

// The arguments of a page call: its body read once, by the program's own
// strict reader, whatever the command; an empty body is no arguments. The
// window's bridge hands the commands nothing but one JSON object; neither
// does this host.
std::expected<std::string, std::string> page_call_arguments(const std::string& body) {
  if (body.empty()) return "{}";
  const auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("the request body is refused: " + parsed.error().message);
  if (!parsed->is_object()) {
    return std::unexpected("the request body is not a JSON object: found " +
                           std::string(json::kind_name(parsed->kind)));
  }
  return body;
}

// One page call; an empty body is no arguments.
void answer_page_call(Host& host, const std::string& name, const std::string& request_body,
                      httplib::Response& response) {
  auto arguments = page_call_arguments(request_body);
  if (!arguments) {
    set_answer(response, text_answer(400, std::move(arguments.error())));
    return;
  }
  set_answer(response, host.call(name, std::move(*arguments)));
  // In the window a call's events reach the page before its reply, both
  // through the main loop; here they travel apart, so the bridge holds the
  // reply until it has delivered every event sent up to this point.
  response.set_header("X-Brelix-Events-Through", std::to_string(host.events().last_sequence()));
}

// A request without Content-Length or Transfer-Encoding has no body, but
// httplib refuses such a POST with a bare 400 before routing it; page calls
// of that form are answered here instead, before httplib reads a body.
httplib::Server::HandlerResponse answer_bodiless_page_call(Host& host, const httplib::Request& request,
                                                           httplib::Response& response) {
  const bool bodiless = !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding");
  if (request.method != "POST" || !bodiless || !request.path.starts_with(ipc_path_prefix) ||
      request.path.size() == ipc_path_prefix.size()) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  answer_page_call(host, request.path.substr(ipc_path_prefix.size()), "", response);
  return httplib::Server::HandlerResponse::Handled;
}

void add_routes(HostServer& server, Host& host) {
  server.before_routing([&host](const httplib::Request& request, httplib::Response& response) {
    return answer_bodiless_page_call(host, request, response);
  });
  server.Post(R"(/ipc/(.+))", [&host](const httplib::Request& request, httplib::Response& response) {
    answer_page_call(host, request.matches[1], request.body, response);
  });
  server.Get("/__test__/bridge.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(shell::page_bridge_script(ipc_host_bridge_js), "text/javascript");
  });
  // Lets a test send an event to the page: {"event": <name>, "payload": <any JSON>}.
  server.Post("/__test__/events", [&host](const httplib::Request& request, httplib::Response& response) {
    const auto event = nlohmann::json::parse(request.body, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string()) {
      set_answer(response, text_answer(400, "expected {\"event\": <name>, \"payload\": <JSON>}"));
      return;
    }
    host.events().emit(event["event"].get<std::string>(), event.value("payload", nlohmann::json()).dump());
    set_answer(response, json_answer(200, "null"));
  });
  server.Get("/__test__/events", [&host](const httplib::Request& request, httplib::Response& response) {
    // ?after=<last sequence seen>[&wait=<ms>]
    const auto number = [&request](const char* name, std::uint64_t fallback) -> std::uint64_t {
      if (!request.has_param(name)) return fallback;
      try {
        return std::stoull(request.get_param_value(name));
      } catch (const std::exception&) {
        return fallback;
      }
    };
    const std::uint64_t after = number("after", 0);
    const auto patience = std::min(std::chrono::milliseconds(number("wait", event_poll_patience.count())),
                                   event_poll_patience);
    set_answer(response, json_answer(200, events_json(host.events().wait_after(after, patience))));
  });
  for (const std::string_view path : web_assets::paths()) server.Get(std::string(path), serve_asset);
  server.Get("/", serve_asset);
}

// The value of the option `name`, a positive whole number of milliseconds.
std::chrono::milliseconds positive_milliseconds(std::string_view name, const std::string& text) {
  std::uint32_t milliseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size() || milliseconds == 0) {
    throw std::runtime_error(std::string(name) + " takes a positive whole number, not \"" + text + "\"");
  }
  return std::chrono::milliseconds(milliseconds);
}

RequestLimits request_limits(const HostOptions& options) {
  RequestLimits limits;
  if (options.request_deadline_ms) {
    limits.deadline = positive_milliseconds("--request-deadline-ms", *options.request_deadline_ms);
  }
  if (options.answer_deadline_after_stop_ms) {
    limits.answer_deadline_after_stop =
        positive_milliseconds("--answer-deadline-after-stop-ms", *options.answer_deadline_after_stop_ms);
  }
  return limits;
}

int run(const HostOptions& options) {
  Host host(options);
  HostServer server(request_limits(options));
  add_routes(server, host);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "ipc_host: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // A stop wakes the long polls of events first: the server's end waits for
  // every connection.
  const StopSignalWaiter stop_signal([&] {
    host.events().close();
    server.shut_down();
  });
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  const bool served = server.listen_after_bind();
  host.events().close();
  return served ? 0 : 1;
}

}  // namespace
}  // namespace brelix::ipc_host

int main(int argc, char** argv) {
  brelix::ipc_host::block_stop_signals();
  // A peer that goes away must not end the host: writes to it just fail.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = brelix::ipc_host::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "ipc_host: " << options.error() << "\n" << brelix::ipc_host::usage_text;
    return 2;
  }
  int status = 1;
  try {
    status = brelix::ipc_host::run(*options);
  } catch (const std::exception& failure) {
    std::cerr << "ipc_host: " << failure.what() << "\n";
  }
  brelix::ipc_host::inject_exit_faults();
  return status;
}
