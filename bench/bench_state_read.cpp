// Reading an installed-state.json or a transaction journal stuffed with many
// distinct keys, against parsing the same text as plain JSON. Both readers run
// under the root's lock, so each must cost time in proportion to the text: the
// ratio stays flat when the key count doubles, where a reader that compares
// every key with every other would double it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "engine/state.hpp"
#include "engine/transaction.hpp"
#include "support.hpp"

namespace {

using namespace brelix;

[[noreturn]] void stop(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
  std::exit(1);
}

// `head` (an object's text without its closing brace) followed by
// `key_count` distinct keys of the form "k<n>": <n>.
std::string with_extra_keys(std::string head, int key_count) {
  for (int n = 0; n < key_count; ++n) head += ",\"k" + std::to_string(n) + "\":" + std::to_string(n);
  return head + "}";
}

// A valid installed state whose many extra keys end in the "unknown field" refusal.
std::string stuffed_installed_state(int key_count) {
  return with_extra_keys(R"({"schema_version":2,"installer_version":"1.5.0","plugin_version":"1.0.0",)"
                         R"("plugin_bundle_sha256":")" + std::string(64, 'a') +
                             R"(","installed_at":"unknown","bundle_origin":"embedded","managed_files":[])",
                         key_count);
}

// A journal entry whose many extra keys the journal reader ignores.
std::string stuffed_journal(int key_count) {
  const std::string entry = with_extra_keys(R"({"target":"a","prepared":"b","previous":"c","existed":false,)"
                                            R"("previous_sha256":null,"new_sha256":")" + std::string(64, 'a') + "\"",
                                            key_count);
  return R"({"schema_version":1,"target_bundle_sha256":")" + std::string(64, 'a') + R"(","entries":[)" + entry + "]}";
}

template <typename Read>
void bench_case(const std::string& name, const std::string& text, Read read) {
  if (!json::parse(text)) stop(name, "the generated text is not JSON");
  const auto medians = bench::alternating_medians(
      7, [&](int) { (void)read(text); }, [&](int) { (void)json::parse(text); });
  bench::print_ratio(name, medians.ours, medians.reference);
}

}  // namespace

int main() {
  for (int keys : {20'000, 40'000}) {
    const std::string state = stuffed_installed_state(keys);
    if (auto read = parse_installed_state(state); read || read.error().code != "invalid_json") {
      stop("state", "the stuffed installed state was not refused for its unknown keys");
    }
    bench_case("state/installed-state-" + std::to_string(keys) + "-keys", state, parse_installed_state);

    const std::string journal = stuffed_journal(keys);
    if (auto read = parse_transaction_journal(journal); !read) stop("state", "journal: " + read.error().message);
    bench_case("state/journal-" + std::to_string(keys) + "-keys", journal, parse_transaction_journal);
  }
  return 0;
}
