// The child process of the crash tests. Operations, each on the Codex
// marketplace root below <base> with the bundle at <bundle-root> and its
// manifest:
//   transaction <base> <bundle-root> <manifest> <id>   stage and commit the change to that bundle
//   status <base> <bundle-root> <manifest>             recover and scan; prints the status JSON
// Exit codes: 0 success, 1 the operation failed (the error is printed), 77 a
// crash fail point fired.
#include <iostream>

#include "crash_harness.hpp"
#include "transaction_fixture.hpp"

namespace {

using namespace brelix;

InstallerCore core_from(const std::vector<std::string>& arguments) {
  testing::BuiltBundle bundle{arguments.at(1), arguments.at(2), {}};
  return testing::marketplace_core(arguments.at(0), bundle);
}

int report(const ClientError& error) {
  std::cout << to_json(error) << "\n";
  return 1;
}

int transaction(const std::vector<std::string>& arguments) {
  const InstallerCore core = core_from(arguments);
  auto done = testing::run_bundle_transaction(core, arguments.at(3));
  return done ? 0 : report(done.error());
}

int status(const std::vector<std::string>& arguments) {
  const InstallerCore core = core_from(arguments);
  auto status = core.status();
  if (!status) return report(status.error());
  std::cout << to_json(*status) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testing::crash::child_main(argc, argv, {{"transaction", transaction}, {"status", status}});
}
