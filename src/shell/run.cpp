#include "shell/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>

#include "base/config.hpp"
#include "commands/command_dispatch.hpp"
#include "commands/worker_pool.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/command_thread.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/page_calls.hpp"
#include "shell/paths.hpp"
#include "shell/web_assets.hpp"
#include "shell/window.hpp"
#include "updater/updater.hpp"

namespace brelix::shell {
namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
constexpr std::size_t worker_threads = 4;

[[noreturn]] void fail(const std::string& report) {
  std::cerr << report << std::endl;
  std::exit(101);
}

// Everything the running shell holds. Facilities are registered before the
// application exists, so they reach it through here.
struct Shell {
  explicit Shell(const LaunchOptions& launch) : options(launch) {}

  const LaunchOptions& options;
  PageCallRouter router;
  PageBridge bridge;
  std::unique_ptr<Updater> updater;
  std::optional<AppContext> context;
  GtkApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitWebView* view = nullptr;
  bool link_interception = false;
  bool restart_requested = false;
  // Last, so that they are the first to go: their threads finish what they
  // run while everything they use is still there. The command thread stops
  // first (in the destructor), since a command may hand a task to the
  // workers; the workers then finish their tasks with the lane closed, so a
  // content update that still waits for it is released and changes nothing.
  CommandThread commands;
  WorkerPool workers{worker_threads};

  ~Shell() { commands.stop(); }

  void quit() {
    if (application != nullptr) {
      g_application_quit(G_APPLICATION(application));
    }
  }
};

// Facility 1: the opener, with the page's link interception on.
void register_opener(Shell& shell) {
  shell.link_interception = true;
  shell.router.register_facility("opener", opener_facility(open_with_default_handler));
}

// Facility 2: process control. Both commands end the event loop; run() then
// starts the program anew for a restart.
void register_process_control(Shell& shell) {
  shell.router.register_facility("process", process_facility({[&shell] {
                                                                shell.restart_requested = true;
                                                                shell.quit();
                                                              },
                                                              [&shell] { shell.quit(); }}));
}

// Facility 3: the self-updater. It is built by the run step from the
// configuration's updater section; until then its calls cannot arrive.
void register_updater(Shell& shell) {
  UpdaterCalls calls{
      [&shell](std::string_view arguments) { return shell.updater->check(arguments); },
      [&shell](std::string_view arguments, std::function<void(std::string)> emit) {
        return shell.updater->download_and_install(arguments, std::move(emit));
      }};
  shell.router.register_facility(
      "updater", updater_facility(std::move(calls), [&shell](std::function<void()> task) { shell.workers.spawn(std::move(task)); },
                                  [&shell](std::string_view event, std::string payload) {
                                    shell.bridge.emit(event, std::move(payload));
                                  }));
}

std::shared_ptr<const AppHandle> app_handle(Shell& shell) {
  auto handle = std::make_shared<AppHandle>();
  const std::string identifier(config::app_identifier);
  handle->app_data_dir = [identifier] { return application_data_directory(process_environment(), identifier); };
  handle->home_dir = [] { return home_directory(process_environment()); };
  handle->resolve_resource = [](std::string_view name) -> PathOrError {
    PathOrError directory = executable_directory();
    if (!directory) {
      return directory;
    }
    return resolve_resource(*directory, name);
  };
  // Commands run on the command thread; GIO's launching stays on the main one.
  handle->open = open_on_main_thread;
  handle->spawn = [&shell](std::function<void()> task) { shell.workers.spawn(std::move(task)); };
  // The content updates' steps on the target roots take their turn on the
  // command thread, with the synchronous commands.
  handle->run_in_lane = [&shell](const std::function<void()>& step) { return shell.commands.run_and_wait(step); };
  return handle;
}

AssetTable embedded_assets(const LaunchOptions& options) {
  if (options.fail_context) {
    return {};
  }
  return {&web_assets::lookup, &web_assets::page_content_security_policy};
}

// Runs generated_context on a thread of its own with an 8 MiB stack while
// this thread waits; the table goes in and the context comes out.
AppContext build_context_on_thread(AssetTable assets) {
  struct Work {
    AssetTable assets;
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
  } work{assets};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_thread_stack);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          pthread_setname_np(pthread_self(), "brelix-context");
          auto& job = *static_cast<Work*>(data);
          job.result = generated_context(job.assets);
          return nullptr;
        },
        &work);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  if (!work.result) {
    fail("the generated application context failed while it was being created: " + work.result.error());
  }
  return std::move(*work.result);
}

UpdaterSettings updater_settings(const AppContext& context, const LaunchOptions& options) {
  UpdaterSettings settings;
  settings.endpoint = std::string(context.config.updater.endpoints.front());
  settings.pubkey = std::string(context.config.updater.pubkey);
  settings.current_version = std::string(context.config.version);
  settings.extra_roots_pem = options.update_extra_roots_pem;
  if (options.update_feed) {
    settings.endpoint = *options.update_feed;
  }
  if (options.update_pubkey) {
    settings.pubkey = *options.update_pubkey;
  }
  if (PathOrError directory = executable_directory()) {
    settings.install_dir = *directory;
  }
  return settings;
}

// The web view keeps its own storage in a folder of its own inside the
// application data directory, apart from the files the commands manage.
WebKitWebContext* new_web_context(const std::string& identifier) {
  const PathOrError data = application_data_directory(process_environment(), identifier);
  if (!data) {
    return webkit_web_context_new();
  }
  const std::string storage = (*data / "web-view").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", storage.c_str(), "hsts-cache-directory", storage.c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);
  return context;
}

#if BRELIX_SHELL_AUTOMATION
// WebDriver sessions drive the one window's view.
WebKitWebView* view_for_automation(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "brelix-codex-plugin-installer-test");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(view_for_automation), data);
}
#endif

void on_activate(GtkApplication* application, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.view != nullptr) {
    return;
  }
  const bool automation = shell.options.automation;
  shell.view = create_main_window(
      application, *shell.context,
      {shell.web_context, shell.content_manager, automation, automation && !shell.options.window_confirm_dialog});
  shell.bridge.attach_view(shell.view);
  g_object_add_weak_pointer(G_OBJECT(shell.view), reinterpret_cast<gpointer*>(&shell.view));
}

// Step 8: builds the application from the registered facilities and the
// context, opens the window and runs the event loop until it ends.
std::expected<void, std::string> run_shell(Shell& shell) {
  const AppConfig& config = shell.context->config;
  const std::string identifier(config.identifier);
  g_set_prgname(identifier.c_str());
  g_set_application_name(std::string(config.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      return std::unexpected("cannot open display: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    return std::unexpected(std::string("cannot open display: ") + (display != nullptr ? display : "Wayland"));
  }
  // The window class names the application (GTK would derive one from the
  // program name otherwise).
  gdk_set_program_class(identifier.c_str());
  mark_main_thread();
  shell.updater = std::make_unique<Updater>(updater_settings(*shell.context, shell.options));

  shell.web_context = new_web_context(identifier);
  register_asset_scheme(shell.web_context, shell.context->assets);
  shell.content_manager = webkit_user_content_manager_new();
  shell.bridge.install(shell.content_manager, shell.router, shell.link_interception);
#if BRELIX_SHELL_AUTOMATION
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
#endif

  shell.application = gtk_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell.application, "activate", G_CALLBACK(on_activate), &shell);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "the application could not be registered";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  const int status = g_application_run(G_APPLICATION(shell.application), 0, nullptr);
  main_loop_ended();
  g_clear_object(&shell.application);
  if (status != 0) {
    return std::unexpected("the event loop ended with status " + std::to_string(status));
  }
  return {};
}

// Replaces this process with a fresh start of the executable at `path`, the
// path this process was started from: after an update has replaced the
// program's directory it names the new version, where /proc/self/exe would
// still start the replaced one.
[[noreturn]] void restart(const std::filesystem::path& path, const LaunchOptions& options) {
  std::vector<char*> arguments;
  for (const std::string& argument : options.restart_arguments) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  std::fflush(nullptr);
  execv(path.c_str(), arguments.data());
  fail("failed to run Brelix Plugin Tomsu: restart of " + path.string() + " failed: " + std::strerror(errno));
}

}  // namespace

void run(const LaunchOptions& options) {
  const std::filesystem::path executable = executable_path().value_or("/proc/self/exe");
  Shell shell(options);             // 1. the builder
  register_opener(shell);           // 2.
  register_process_control(shell);  // 3.
  register_updater(shell);          // 4.
  // 5. The page's commands run one at a time on the command thread, so that
  // the window stays responsive while one of them works on the disk.
  shell.router.install_command_handler(command_dispatch, app_handle(shell), [&shell](std::function<void()> work) {
    shell.commands.post(std::move(work));
  });
  if (options.print_registrations) {
    std::string order;
    for (const std::string& name : shell.router.registration_order()) {
      order += order.empty() ? name : ", " + name;
    }
    std::cerr << "registered: " << order << std::endl;
  }
  const AssetTable assets = embedded_assets(options);                         // 6.
  shell.context = build_context_on_thread(assets);                            // 7.
  if (auto ran = run_shell(shell); !ran) {                                    // 8.
    fail("failed to run Brelix Plugin Tomsu: " + ran.error());
  }
  // The window is gone: a command still running finishes its work on disk
  // (its answer is dropped), the ones behind it never start.
  shell.commands.stop();
  if (shell.restart_requested) {
    restart(executable, options);
  }
}

}  // namespace brelix::shell
