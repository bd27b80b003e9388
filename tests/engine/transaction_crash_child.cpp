// The child process of the crash tests. Operations, each on the Codex
// marketplace root below <base> with the bundle at <bundle-root> and its
// manifest:
//   transaction <base> <bundle-root> <manifest> <id>   stage and commit the change to that bundle
//   status <base> <bundle-root> <manifest>             recover and scan; prints the status JSON
//   prepare <base> <bundle-root> <manifest> <allow-modified 0|1>
//                                                      InstallerCore::prepare; prints the outcome JSON
//   remove <base> <bundle-root> <manifest>             InstallerCore::remove; prints the outcome JSON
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

int print_outcome(const Result<OperationOutcome>& outcome) {
  if (!outcome) return report(outcome.error());
  std::cout << to_json(*outcome) << "\n";
  return 0;
}

int run_prepare(const std::vector<std::string>& arguments) {
  const bool allow_modified = arguments.at(3) == "1";
  return print_outcome(core_from(arguments).prepare(allow_modified, /*allow_downgrade=*/false));
}

int run_remove(const std::vector<std::string>& arguments) { return print_outcome(core_from(arguments).remove()); }

}  // namespace

int main(int argc, char** argv) {
  return testing::crash::child_main(
      argc, argv, {{"transaction", transaction}, {"status", status}, {"prepare", run_prepare}, {"remove", run_remove}});
}
