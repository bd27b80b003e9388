// get_status on a prepared root (the bundle verified, the root locked,
// recovered and scanned: every bundle file and every installed file hashed
// once) against sha256sum over the same files, runs alternating, page cache
// warm:
//   commands/get_status          a large generated bundle, through tools/ipc_host;
//   commands/get_status-shipped  the shipped bundle, through the command layer
//                                in this process, against one sha256sum run, so
//                                that what a command costs beyond its hashing shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_dispatch.hpp"
#include "support.hpp"

// Declared here so that posix_spawn can hand this process's environment to ipc_host unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The build directory: ipc_host and the shipped bundle lie beside this program.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The host binary is looked up next to this benchmark, which build_dir finds through
// /proc/self/exe, so this only works on Linux.
fs::path host_program() { return build_dir() / "ipc_host"; }

// Runs ipc_host as a child process for as long as the object lives. The constructor learns the
// port from the first line the child prints. Each call opens a fresh loopback connection. The
// destructor kills and reaps the child.
class Host {
 public:
  // The child gets home and data directories under `dir` and uses `dir` itself as its resources,
  // so the bundle generated into `dir` is the one it serves. The constructor blocks until the
  // child has printed its first line.
  Host(const fs::path& dir) {
    const std::vector<std::string> arguments{host_program().string(), "--home", (dir / "home").string(), "--app-data",
                                             (dir / "data").string(), "--resources", dir.string()};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int ends[2];
    // Both pipe ends are close-on-exec. The dup2 below puts the write end on the child's stdout,
    // and that copy does not carry the flag, so stdout is the only end the child keeps.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that the read loop sees end of file if the child exits
    // without printing a line, instead of waiting on a writer that is still open.
    close(ends[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    std::string line;
    char c = 0;
    while (read(ends[0], &c, 1) == 1 && c != '\n') line += c;
    close(ends[0]);
    const auto colon = line.rfind(':');
    if (!line.starts_with("listening on ") || colon == std::string::npos) throw std::runtime_error("no host: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  // SIGKILL gives the host no chance to clean up. The waitpid afterwards reaps it so that no
  // zombie is left behind.
  ~Host() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // POST /ipc/<command> with `body`; the whole answer, head included.
  std::string call(const std::string& command, const std::string& body) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      throw std::runtime_error("cannot connect to ipc_host");
    }
    const std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    // The whole request must go out in one write. A short write is treated as failure and is not
    // retried.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      close(fd);
      throw std::runtime_error("cannot send to ipc_host");
    }
    std::string answer;
    char buffer[65536];
    // The loop appends until read returns 0 (the server closed the connection) or -1 (an error),
    // so the answer holds whatever arrived before either.
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    // Only a "HTTP/1.1 200" status line counts as success. Otherwise the error carries the first
    // 300 bytes of the answer.
    if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error(command + " failed: " + answer.substr(0, 300));
    return answer;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// `times` must not be empty. Sorting a copy leaves the caller's vector alone. For an even count
// this picks the upper middle: with 10 samples it returns index 5.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// steady_clock is used so that wall-clock adjustments during a run cannot distort the time.
double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The regular files below each of `tops`, the state directory left out.
std::vector<std::string> regular_files(std::initializer_list<fs::path> tops) {
  std::vector<std::string> files;
  for (const auto& top : tops) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (entry.is_regular_file() && entry.path().string().find(".brelix-installer") == std::string::npos) {
        files.push_back(entry.path().string());
      }
    }
  }
  return files;
}

// Before timing, prepare_plugin installs the bundle into data, and get_status must report
// installed_bundle. This ensures the timed calls scan an installed root rather than taking a
// failure path. Both calls throw on a non-200 answer.
void bench_case(const char* name, std::size_t file_count, std::size_t file_size) {
  brelix::bench::ScratchDir dir;
  brelix::bench::make_bundle(dir.path(), file_count, file_size);
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "data");
  const Host host(dir.path());
  host.call("prepare_plugin", R"({"allowModified":false,"allowDowngrade":false})");
  if (host.call("get_status", "{}").find(R"("phase":"installed_bundle")") == std::string::npos) {
    throw std::runtime_error("the prepared root does not scan as installed");
  }

  // The bundle's files and their installed copies, NUL-separated for xargs -0.
  const fs::path list = dir.path() / "all-files.txt";
  {
    // The stream lives in its own scope so that it is flushed and closed before xargs reads the
    // list.
    std::ofstream out(list);
    for (const auto& file : regular_files({dir.path() / "plugin-bundle", dir.path() / "data" / "marketplace"})) {
      // NUL separators keep paths with spaces or newlines whole for xargs -0.
      out << file << '\0';
    }
  }
  const std::string reference = "xargs -0 sha256sum < '" + list.string() + "' > /dev/null";
  std::vector<double> ours;
  std::vector<double> theirs;
  // Nine runs, ours then the reference each time, timed here with seconds_of. The reported figure
  // is the fifth-smallest of each set. Our time includes the connection, the HTTP exchange and the
  // JSON reply.
  for (int run = 0; run < 9; ++run) {
    ours.push_back(seconds_of([&] { host.call("get_status", "{}"); }));
    theirs.push_back(seconds_of([&] { brelix::bench::run_shell(reference); }));
  }
  brelix::bench::print_ratio(name, median(ours), median(theirs));
}

// One synchronous command through the dispatcher, as the window sends it.
std::string dispatch(const std::shared_ptr<const brelix::AppHandle>& app, const std::string& command,
                     const std::string& arguments) {
  brelix::CommandReply reply;
  const bool known = brelix::command_dispatch(
      app, brelix::CommandRequest{.command = command, .arguments_json = arguments,
                                  .respond = [&reply](brelix::CommandReply answer) { reply = std::move(answer); }});
  // Both an unknown command and a reply of any kind other than result raise an error.
  if (!known || reply.kind != brelix::CommandReply::Kind::result) {
    throw std::runtime_error(command + " failed: " + reply.body.substr(0, 300));
  }
  return reply.body;
}

void bench_shipped_case(const char* name) {
  brelix::bench::ScratchDir dir;
  const fs::path resources = build_dir();
  if (!fs::is_directory(resources / "plugin-bundle")) {
    throw std::runtime_error("no shipped bundle in " + resources.string());
  }
  auto app = std::make_shared<brelix::AppHandle>();
  // Application data and home point into the scratch directory, so prepare writes nowhere else.
  // Resource names are joined onto the build directory, where the shipped bundle lies.
  app->app_data_dir = [data = dir.path() / "data"] { return brelix::PathOrError(data); };
  app->home_dir = [home = dir.path() / "home"] { return brelix::PathOrError(home); };
  app->resolve_resource = [resources](std::string_view resource) { return brelix::PathOrError(resources / resource); };
  // Opening something is a no-op that reports success.
  app->open = [](std::string_view) { return std::expected<void, std::string>(); };
  // Spawned tasks run on the calling thread, so every command finishes before dispatch returns.
  app->spawn = [](std::function<void()> task) { task(); };
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "data");

  dispatch(app, "prepare_plugin", R"({"allowModified":false,"allowDowngrade":false})");
  if (dispatch(app, "get_status", "{}").find(R"("phase":"installed_bundle")") == std::string::npos) {
    throw std::runtime_error("the prepared root does not scan as installed");
  }
  // One sha256sum process is given every file as an argument and is run without a shell. That
  // matches the single get_status call it is timed against.
  std::vector<std::string> reference{"sha256sum"};
  for (auto& file : regular_files({resources / "plugin-bundle", dir.path() / "data" / "marketplace"})) {
    reference.push_back(std::move(file));
  }
  const auto medians = brelix::bench::alternating_medians(
      41, [&](int) { dispatch(app, "get_status", "{}"); }, [&](int) { brelix::bench::run_program(reference); });
  brelix::bench::print_ratio(name, medians.ours, medians.reference);
}

}  // namespace

int main() {
  // The shipped case runs first. A failure in either case ends the program with status 1 before
  // the next case starts.
  try {
    bench_shipped_case("commands/get_status-shipped");
    bench_case("commands/get_status", 64, 1024 * 1024);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_commands: %s\n", failure.what());
    return 1;
  }
  return 0;
}
