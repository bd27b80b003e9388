// The GTK-free half of the shell: the page's permissions, the routing of its
// calls, the command thread, the paths and the application context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/command_thread.hpp"
#include "shell/page_calls.hpp"
#include "shell/paths.hpp"
#include "shell/permissions.hpp"

namespace brelix::shell {
namespace {

// One table row: the full page call name, its raw argument text and whether the permission check
// should let it through.
struct PermissionCase {
  std::string name;
  std::string arguments;
  bool allowed;
};

TEST(Permissions, EveryRowBothWays) {
  // The rows pair allowed and refused calls. Only "https" URLs with a host and no whitespace or
  // control characters pass, with the scheme matched case-insensitively. A non-string or missing
  // url, or text that is not JSON, is refused, as are the process, updater, window and shell
  // commands listed as false.
  const std::vector<PermissionCase> cases = {
      {"plugin:process|restart", "{}", true},
      {"plugin:process|exit", "{}", false},
      {"plugin:updater|check", R"({"allowDowngrades":false,"timeout":30000})", true},
      {"plugin:updater|download_and_install", "{}", true},
      {"plugin:updater|download", "{}", false},
      {"plugin:updater|install", "{}", false},
      {"plugin:opener|open_url", R"({"url":"https://brelix.example/privacy"})", true},
      {"plugin:opener|open_url", R"({"url":"HTTPS://brelix.example"})", true},
      {"plugin:opener|open_url", R"({"url":"http://brelix.example/"})", false},
      {"plugin:opener|open_url", R"({"url":"mailto:someone@brelix.example"})", false},
      {"plugin:opener|open_url", R"({"url":"tel:+100"})", false},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", false},
      {"plugin:opener|open_url", R"({"url":"codex://plugins"})", false},
      {"plugin:opener|open_url", R"({"url":"https:///no-host"})", false},
      {"plugin:opener|open_url", R"({"url":"https://brelix.example/a b"})", false},
      {"plugin:opener|open_url", R"({"url":"https://x\n"})", false},
      {"plugin:opener|open_url", R"({"url":"xhttps://brelix.example"})", false},
      {"plugin:opener|open_url", R"({"url":42})", false},
      {"plugin:opener|open_url", R"({})", false},
      {"plugin:opener|open_url", R"(not json)", false},
      {"plugin:opener|open_path", R"({"path":"/tmp"})", false},
      {"plugin:opener|reveal_item_in_dir", R"({"path":"/tmp"})", false},
      {"plugin:window|close", "{}", false},
      {"plugin:shell|open", R"({"path":"https://brelix.example"})", false},
  };
  // ASSERT stops the whole test on a name that fails to parse. A refusal's error text must quote
  // the full call name, such as "plugin:process|exit".
  for (const PermissionCase& c : cases) {
    const auto call = parse_facility_call(c.name);
    ASSERT_TRUE(call) << c.name;
    const auto checked = check_permission(call->facility, call->command, c.arguments);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.name << " " << c.arguments;
    if (!checked) {
      EXPECT_NE(checked.error().find(c.name), std::string::npos) << checked.error();
    }
  }
}

// A facility call needs the "plugin:" prefix, a non-empty facility and command, and exactly one
// "|" between them.
TEST(Permissions, ParsesOnlyWellFormedFacilityNames) {
  EXPECT_FALSE(parse_facility_call("get_status"));
  EXPECT_FALSE(parse_facility_call("plugin:opener"));
  EXPECT_FALSE(parse_facility_call("plugin:|open_url"));
  EXPECT_FALSE(parse_facility_call("plugin:opener|"));
  EXPECT_FALSE(parse_facility_call("plugin:opener|open_url|x"));
  const auto call = parse_facility_call("plugin:updater|check");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->facility, "updater");
  EXPECT_EQ(call->command, "check");
}

// A router with the three facilities whose platform functions only record
// what they were asked, and a command handler that knows "get_status".
struct RouterFixture : ::testing::Test {
  // URLs passed to the opener's platform function.
  std::vector<std::string> opened;
  // Records "restart" or "exit" for each process call that reaches the platform.
  std::vector<std::string> process_calls;
  // Each updater platform call, with check's arguments appended verbatim.
  std::vector<std::string> updater_calls;
  // Event name and payload pairs from the updater's emitter.
  std::vector<std::pair<std::string, std::string>> events;
  // Worker tasks handed over by the updater facility, held here until run_spawned runs them.
  std::vector<std::function<void()>> spawned;
  // Every name and argument text the command handler sees, including names it then declines.
  std::vector<std::string> commands;
  PageCallRouter router;

  // The registration order here is what RegistersFacilitiesThenCommandHandlerInOrder expects.
  void SetUp() override {
    // This opener's platform function accepts every URL it receives.
    router.register_facility("opener", opener_facility([this](std::string_view url) -> std::expected<void, std::string> {
      opened.emplace_back(url);
      return {};
    }));
    router.register_facility("process", process_facility({[this] { process_calls.emplace_back("restart"); },
                                                           [this] { process_calls.emplace_back("exit"); }}));
    // check answers the body "null". download_and_install emits two progress payloads and then
    // fails, which the router reports as a host_error carrying the failure text.
    UpdaterCalls calls{
        [this](std::string_view arguments) -> UpdaterResult {
          updater_calls.push_back("check " + std::string(arguments));
          return "null";
        },
        [this](std::string_view, std::function<void(std::string)> emit) -> UpdaterResult {
          updater_calls.emplace_back("download_and_install");
          emit(R"({"event":"Started","data":{"contentLength":null}})");
          emit(R"({"event":"Finished"})");
          return std::unexpected("signature does not verify");
        }};
    // The spawner stores tasks instead of running them, so an updater call cannot answer before
    // run_spawned.
    router.register_facility(
        "updater", updater_facility(std::move(calls), [this](std::function<void()> task) { spawned.push_back(task); },
                                    [this](std::string_view event, std::string payload) {
                                      events.emplace_back(std::string(event), std::move(payload));
                                    }));
    // Returning false marks a name as unknown; the router then answers "command <name> not found".
    // get_status answers through request.respond with a client_error. The handle given to
    // install_command_handler must reach the handler.
    router.install_command_handler(
        [this](std::shared_ptr<const AppHandle> app, CommandRequest request) {
          EXPECT_TRUE(app);
          commands.push_back(request.command + " " + request.arguments_json);
          if (request.command != "get_status") {
            return false;
          }
          request.respond({CommandReply::Kind::client_error, R"({"code":"x","message":"m","details":null})"});
          return true;
        },
        std::make_shared<AppHandle>());
  }

  // Gives the reply only if the callback ran before invoke returned, and nothing otherwise.
  // EXPECT_LE catches a call answered twice.
  std::optional<PageReply> call(std::string_view name, std::string arguments = "{}") {
    std::optional<PageReply> reply;
    int answers = 0;
    router.invoke(name, std::move(arguments), [&](PageReply r) {
      ++answers;
      reply = std::move(r);
    });
    EXPECT_LE(answers, 1) << name;
    return reply;
  }

  // Moving the list out first leaves spawned empty, so tasks added while these run are kept for a
  // later call rather than disturbing this loop.
  void run_spawned() {
    auto tasks = std::move(spawned);
    for (auto& task : tasks) task();
  }
};

// Facilities are listed in registration order, and the command handler appears last as "commands".
TEST_F(RouterFixture, RegistersFacilitiesThenCommandHandlerInOrder) {
  EXPECT_EQ(router.registration_order(), (std::vector<std::string>{"opener", "process", "updater", "commands"}));
}

// Each refusal answers at once with host_error, and none of the recorders sees anything.
TEST_F(RouterFixture, RefusedCallsDoNothingAndRejectWithText) {
  for (const char* name : {"plugin:process|exit", "plugin:updater|download", "plugin:updater|install",
                           "plugin:opener|open_path"}) {
    const auto reply = call(name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, PageReply::Kind::host_error) << name;
  }
  const auto http = call("plugin:opener|open_url", R"({"url":"http://brelix.example"})");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->kind, PageReply::Kind::host_error);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(process_calls.empty());
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(commands.empty());
}

// A granted call answers at once with a result whose body is "null".
TEST_F(RouterFixture, GrantedCallsReachTheirFacility) {
  const auto open = call("plugin:opener|open_url", R"({"url":"https://brelix.example/privacy"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, PageReply::Kind::result);
  EXPECT_EQ(open->body, "null");
  EXPECT_EQ(opened, std::vector<std::string>{"https://brelix.example/privacy"});

  const auto restart = call("plugin:process|restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, "null");
  EXPECT_EQ(process_calls, std::vector<std::string>{"restart"});
}

TEST_F(RouterFixture, UpdaterRunsOnWorkerAndSendsProgressEvents) {
  std::vector<PageReply> replies;
  router.invoke("plugin:updater|check", R"({"allowDowngrades":false})", [&](PageReply r) { replies.push_back(r); });
  router.invoke("plugin:updater|download_and_install", "{}", [&](PageReply r) { replies.push_back(r); });
  EXPECT_TRUE(replies.empty()) << "the updater answers from its worker, not on the calling thread";
  ASSERT_EQ(spawned.size(), 2u);
  run_spawned();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, PageReply::Kind::result);
  EXPECT_EQ(replies[0].body, "null");
  EXPECT_EQ(replies[1].kind, PageReply::Kind::host_error);
  EXPECT_EQ(replies[1].body, "signature does not verify");
  EXPECT_EQ(updater_calls, (std::vector<std::string>{R"(check {"allowDowngrades":false})", "download_and_install"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "updater://download");
  EXPECT_EQ(events[1].second, R"({"event":"Finished"})");
}

// Names without "plugin:" reach the handler even when unknown; names that start with it are
// settled by the router and never reach the handler, whether they are malformed or name an
// unregistered facility.
TEST_F(RouterFixture, CommandsGoToTheHandlerAndUnknownNamesAreRefused) {
  const auto status = call("get_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, PageReply::Kind::client_error);
  EXPECT_EQ(status->body, R"({"code":"x","message":"m","details":null})");

  const auto unknown = call("get_statuss", R"({"a":1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, PageReply::Kind::host_error);
  EXPECT_EQ(unknown->body, "command get_statuss not found");
  EXPECT_EQ(commands, (std::vector<std::string>{"get_status {}", R"(get_statuss {"a":1})"}));

  for (const char* name : {"plugin:opener", "plugin:nothing|open_url"}) {
    const auto reply = call(name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, PageReply::Kind::host_error) << name;
  }
  EXPECT_EQ(commands.size(), 2u) << "facility-looking names never reach the command handler";
}

// With a runner passed to install_command_handler, command calls are queued on it and answered
// only when their work runs, in order, while a facility call answers on the calling thread.
TEST_F(RouterFixture, CommandsGoThroughTheRunnerInOrderAndFacilitiesDoNot) {
  std::vector<std::function<void()>> queued;
  PageCallRouter routed;
  routed.register_facility("opener", opener_facility([](std::string_view) -> std::expected<void, std::string> {
                             return {};
                           }));
  routed.install_command_handler(
      [](std::shared_ptr<const AppHandle>, CommandRequest request) {
        if (request.command != "get_status") return false;
        request.respond({CommandReply::Kind::result, "1"});
        return true;
      },
      std::make_shared<AppHandle>(), [&](std::function<void()> work) { queued.push_back(std::move(work)); });
  std::vector<std::string> answers;
  // The label is captured by value, so each callback keeps its own label after the temporary
  // string is gone.
  const auto record = [&](std::string label) {
    return [&answers, label](PageReply reply) { answers.push_back(label + " " + reply.body); };
  };
  routed.invoke("get_status", "{}", record("status"));
  routed.invoke("get_statuss", "{}", record("misspelt"));
  routed.invoke("plugin:opener|open_url", R"({"url":"https://brelix.example"})", record("opener"));
  EXPECT_EQ(answers, std::vector<std::string>{"opener null"}) << "a facility answers on the calling thread";
  ASSERT_EQ(queued.size(), 2u);
  for (auto& work : queued) work();
  EXPECT_EQ(answers, (std::vector<std::string>{"opener null", "status 1", "misspelt command get_statuss not found"}));
}

// The argument key is "link", not "url".
TEST_F(RouterFixture, OpenerWantsATextUrl) {
  // The permission check refuses a missing url before the facility sees it.
  const auto reply = call("plugin:opener|open_url", R"({"link":"https://brelix.example"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, PageReply::Kind::host_error);
  EXPECT_TRUE(opened.empty());
}

// Returns once stop() has begun on another thread. From then on a posted
// command is dropped at once: the probe's only other holder goes away before
// post() returns.
void wait_until_stopping(CommandThread& thread) {
  // Each probe task holds a copy of the pointer. While post still queues tasks, that copy keeps
  // use_count at 2. Once stop() has begun, post drops the task before returning and the count
  // falls back to 1. Probes queued earlier stay behind the running command and are dropped with
  // the rest.
  while (true) {
    auto probe = std::make_shared<int>();
    thread.post([probe] {});
    if (probe.use_count() == 1) return;
    std::this_thread::yield();
  }
}

// Fifty commands must run one after another, in posting order, all on one thread that is not the
// caller's. The running counter flags any overlap, and the last command fulfils the promise the
// test waits on.
TEST(CommandThread, RunsCommandsOneAtATimeInOrderOffTheCallingThread) {
  CommandThread thread;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::promise<void> finished;
  constexpr int count = 50;
  for (int index = 0; index < count; ++index) {
    thread.post([&, index] {
      if (++running > 1) overlapped = true;
      order.push_back(index);
      threads.push_back(std::this_thread::get_id());
      std::this_thread::yield();
      --running;
      if (index == count - 1) finished.set_value();
    });
  }
  finished.get_future().wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) EXPECT_EQ(order[index], index);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), count);
}

// The first command blocks until released, so stop() is shown to wait for it. The two queued
// commands must never run.
TEST(CommandThread, StopLetsTheRunningCommandFinishAndDropsTheRest) {
  CommandThread thread;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> first_finished = false;
  std::atomic<int> later_ran = 0;
  thread.post([&] {
    started.set_value();
    release.get_future().wait();
    first_finished = true;
  });
  thread.post([&] { ++later_ran; });
  thread.post([&] { ++later_ran; });
  started.get_future().wait();

  std::thread stopper([&] { thread.stop(); });
  // Releasing only after stop() has begun makes sure stop() drops the queued commands instead of
  // racing with them.
  wait_until_stopping(thread);
  EXPECT_FALSE(first_finished);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(first_finished) << "stop() returns only after the running command";
  EXPECT_EQ(later_ran, 0);
  // After stop() a command is dropped at once, not queued for a thread that
  // is gone: post() has let go of it when it returns.
  auto probe = std::make_shared<int>();
  thread.post([probe, &later_ran] { ++later_ran; });
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_EQ(later_ran, 0);
}

// The lane of the content updates: a step handed over from a worker takes its
// turn behind the commands queued before it, on the command thread.
TEST(CommandThread, AWaitedStepTakesItsTurnOnTheThread) {
  // The first command reports its thread and then blocks, so a step from a worker must queue
  // behind it.
  CommandThread thread;
  std::promise<std::thread::id> command_thread;
  std::promise<void> release;
  std::vector<std::string> order;
  thread.post([&] {
    command_thread.set_value(std::this_thread::get_id());
    release.get_future().wait();
    order.push_back("command");
  });
  const std::thread::id lane = command_thread.get_future().get();

  std::thread::id step_thread;
  std::promise<bool> answered;
  std::thread worker([&] {
    answered.set_value(thread.run_and_wait([&] {
      step_thread = std::this_thread::get_id();
      order.push_back("step");
    }));
  });
  auto answer = answered.get_future();
  // A 50 ms timeout shows the step has not run while the command before it is held.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the step did not wait for the command before it";
  release.set_value();
  EXPECT_TRUE(answer.get());
  worker.join();
  EXPECT_EQ(order, (std::vector<std::string>{"command", "step"}));
  EXPECT_EQ(step_thread, lane);

  // A step handed over on the thread itself runs at once instead of waiting
  // for itself.
  std::promise<bool> nested;
  // Called from the command thread itself, run_and_wait returns true at once instead of waiting on
  // its own queue.
  thread.post([&] { nested.set_value(thread.run_and_wait([] {})); });
  EXPECT_TRUE(nested.get_future().get());
}

// A step still queued when the thread stops is given up: its caller is
// released with false and the step never runs; so is one handed over later.
TEST(CommandThread, StopReleasesTheStepsItDrops) {
  CommandThread thread;
  std::promise<void> started;
  std::promise<void> release;
  thread.post([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();

  std::atomic<int> steps_ran = 0;
  std::promise<bool> queued_answer;
  auto queued = queued_answer.get_future();
  std::thread queued_worker([&] { queued_answer.set_value(thread.run_and_wait([&] { ++steps_ran; })); });
  // The step waits behind the held command before stop() begins, so that
  // stop() is what drops it.
  while (thread.waiting() == 0) std::this_thread::yield();
  std::thread stopper([&] { thread.stop(); });
  // The running command ends only once stop() has begun.
  wait_until_stopping(thread);
  release.set_value();
  stopper.join();
  EXPECT_FALSE(queued.get()) << "the dropped step's caller is released";
  queued_worker.join();
  // After stop(), a new step is refused with false and never runs.
  EXPECT_FALSE(thread.run_and_wait([&] { ++steps_ran; }));
  EXPECT_EQ(steps_ran, 0);
}

// The returned lookup owns its copy of the map, so each c_str pointer stays valid as long as the
// lookup does. Absent names give nullptr.
Environment fake_environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

// XDG_DATA_HOME counts only when absolute. Given HOME=/h with XDG_DATA_HOME set to "relative" or
// to an empty string, the directory is /h/.local/share/<id>.
TEST(Paths, DataDirectoryFollowsXdgDataHomeOnlyWhenAbsolute) {
  const std::string id = "example.brelix.codex-plugin-installer";
  EXPECT_EQ(*application_data_directory(fake_environment({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}), id),
            std::filesystem::path("/d") / id);
  EXPECT_EQ(*application_data_directory(fake_environment({{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}}), id),
            std::filesystem::path("/h/.local/share") / id);
  EXPECT_EQ(*application_data_directory(fake_environment({{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}), id),
            std::filesystem::path("/h/.local/share") / id);
  EXPECT_EQ(*home_directory(fake_environment({{"HOME", "/h"}})), std::filesystem::path("/h"));
  // Without HOME the user database answers.
  const auto from_database = home_directory(fake_environment({}));
  ASSERT_TRUE(from_database) << from_database.error();
  EXPECT_TRUE(from_database->is_absolute());
}

// A resource name is joined under the base directory; an absolute or empty name is refused.
TEST(Paths, ResourcesAreOnlyJoined) {
  EXPECT_EQ(*resolve_resource("/opt/app", "plugin-bundle"), std::filesystem::path("/opt/app/plugin-bundle"));
  EXPECT_FALSE(resolve_resource("/opt/app", "/etc"));
  EXPECT_FALSE(resolve_resource("/opt/app", ""));
}

std::optional<web_assets::Asset> page_only(std::string_view path) {
  if (path == "/index.html") return web_assets::Asset{"<!doctype html>", "text/html"};
  return std::nullopt;
}
std::optional<web_assets::Asset> nothing(std::string_view) { return std::nullopt; }
std::string some_policy(std::string_view) { return "default-src 'self'"; }

// The window sizes, names, version and updater endpoint are fixed values of the configuration. The
// permission count must match permission_table().
TEST(AppContext, HoldsTheConfigurationAndFailsWithoutThePage) {
  const auto context = generated_context({&page_only, &some_policy});
  ASSERT_TRUE(context) << context.error();
  const WindowConfig& window = context->config.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Brelix Plugin Tomsu");
  EXPECT_EQ(window.initial.width, 820.0);
  EXPECT_EQ(window.initial.height, 720.0);
  EXPECT_EQ(window.minimum.width, 680.0);
  EXPECT_EQ(window.minimum.height, 600.0);
  EXPECT_FALSE(window.maximum);
  EXPECT_TRUE(window.centred);
  EXPECT_EQ(context->config.version, "1.5.0");
  EXPECT_EQ(context->config.main_binary_name, "brelix-codex-plugin-installer");
  EXPECT_EQ(context->package.description, "Brelix marketplace installer for Codex");
  EXPECT_EQ(context->default_icon.size(), 4096u);
  EXPECT_EQ(context->permissions.size(), permission_table().size());
  ASSERT_EQ(context->config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context->config.updater.endpoints[0].ends_with("/codex-plugin-downloads/latest.json"));

  // Without the index page the context is not built, and the error names the missing path.
  const auto missing = generated_context({&nothing, &some_policy});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/index.html"), std::string::npos);
}

}  // namespace
}  // namespace brelix::shell
