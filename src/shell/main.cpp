// The process entry. The shipped program reads no arguments and no variables
// of its own; the test build takes its options from run.hpp's test hook.
#include "shell/run.hpp"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if BRELIX_SHELL_AUTOMATION
  brelix::shell::run(brelix::shell::test_launch_options(argc, argv));
#else
  brelix::shell::run();
#endif
  return 0;
}
