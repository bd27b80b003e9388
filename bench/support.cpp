/*
 * Builds the inputs for the benchmarks and runs their measurements. ScratchDir owns a fresh
 * temporary directory. make_bundle fills that directory with a plugin bundle and its manifest, and
 * write_file_list lists the bundle's files. alternating_medians times a routine against a
 * reference. run_shell and run_program start outside commands and throw when they fail, and
 * print_ratio prints the result line.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "bundle_builder.hpp"
#include "base/config.hpp"

namespace brelix::bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/brelix-bench-XXXXXX";
  // mkdtemp rewrites the six X characters in place, so afterwards pattern holds the created
  // directory's name; a failure throws before path_ is set.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps remove_all from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

void write(const fs::path& path, const std::string& bytes) {
  // Parent directories are created first, so callers can name files deep in a tree that does not
  // exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

void make_bundle(const fs::path& dir, std::size_t file_count, std::size_t file_size) {
  const fs::path root = dir / "plugin-bundle";
  write(root / ".agents/plugins/marketplace.json",
        R"({"name":"brelix","plugins":[{"source":{"source":"local","path":"./plugins/brelix"}}]})");
  write(root / "plugins/brelix/.codex-plugin/plugin.json",
        R"({"name":"brelix","skills":"./skills/","mcpServers":"./.mcp.json"})");
  write(root / "plugins/brelix/.mcp.json",
        std::string(R"({"mcpServers":{"brelix":{"type":"http","url":")") + std::string(config::mcp_url) + R"("}}})");
  for (const char* icon : {"icon.svg", "logo.svg", "logo-dark.svg"}) write(root / "plugins/brelix/assets" / icon, icon);
  write(root / "plugins/brelix/skills/bench/SKILL.md", "# bench\n");
  write(root / "plugins/brelix/skills/bench/agents/openai.yaml", "interface: {}\n");
  // The fixed seed makes every run build the same bytes. The buffer is refilled for each file, so
  // files differ from one another, and each character keeps the low eight bits of a draw.
  std::mt19937_64 random(42);
  std::string content(file_size, '\0');
  for (std::size_t i = 0; i < file_count; ++i) {
    for (auto& c : content) c = static_cast<char>(random());
    char name[96];
    // A hundred files share each subdirectory: file 250 goes to data/002/file-00250.bin.
    std::snprintf(name, sizeof name, "claude-project/data/%03zu/file-%05zu.bin", i / 100, i);
    write(root / name, content);
  }
  // The manifest goes beside the bundle rather than inside it; a failure becomes an exception
  // carrying the builder's message.
  auto built = tools::generate_bundle_manifests(root, dir / "plugin-bundle-files.json", {});
  if (!built) throw std::runtime_error("bench bundle: " + built.error().message);
}

Medians alternating_medians(int runs, const std::function<void(int run)>& ours,
                            const std::function<void(int run)>& reference,
                            const std::function<void(int run)>& after_each) {
  // Wall time in seconds on the monotonic clock, so clock adjustments cannot skew a run.
  const auto timed = [](const std::function<void(int)>& body, int run) {
    const auto start = std::chrono::steady_clock::now();
    body(run);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> our_times;
  std::vector<double> reference_times;
  for (int run = 0; run < runs; ++run) {
    // Which goes first alternates too.
    if (run % 2 == 0) {
      our_times.push_back(timed(ours, run));
      reference_times.push_back(timed(reference, run));
    } else {
      reference_times.push_back(timed(reference, run));
      our_times.push_back(timed(ours, run));
    }
    // after_each runs outside both timings, so work done between runs does not count.
    if (after_each) after_each(run);
  }
  std::sort(our_times.begin(), our_times.end());
  std::sort(reference_times.begin(), reference_times.end());
  // With an even count this picks the upper of the two middle values: of four sorted times, the
  // one at index 2.
  return {our_times[our_times.size() / 2], reference_times[reference_times.size() / 2]};
}

void sync_each_file(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Each file is opened read-only just to get a descriptor for fsync; a file that cannot be
    // opened stops the walk with an exception.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + entry.path().string());
    ::fsync(fd);
    ::close(fd);
  }
}

void run_shell(const std::string& command) {
  // Any nonzero status from std::system counts as failure, including a command ended by a signal.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

void run_program(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers; the strings in arguments outlive the call, and argv
  // ends with the null pointer the call requires.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to /dev/null; standard error and the environment are inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
  int status = 0;
  // Success needs waitpid to report this child, a normal exit and status zero; a child killed by a
  // signal fails.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments[0] + " failed");
  }
}

fs::path write_file_list(const fs::path& dir) {
  const fs::path list = dir / "files.txt";
  std::ofstream out(list);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "plugin-bundle")) {
    // Each path is followed by a NUL byte, not a newline, so a name holding spaces or newlines
    // stays one entry.
    if (entry.is_regular_file()) out << entry.path().string() << '\0';
  }
  return list;
}

void print_ratio(const std::string& name, double ours, double reference) {
  // A zero or negative reference time prints a ratio of 0.00 instead of dividing by it; the flush
  // makes the line appear at once even when output is piped.
  std::printf("%s ratio %.2f\n", name.c_str(), reference > 0 ? ours / reference : 0.0);
  std::fflush(stdout);
}

}  // namespace brelix::bench
