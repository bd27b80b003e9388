// bundle_builder <content dir> <bundle dir> <manifest file>
//   [--plugin-version V] [--skills-commit C] [--claude-project-commit C]
// Copies the plugin content into a new bundle directory and writes its
// generated manifests, source locks and plugin-bundle-files.json.
#include <cstdio>
#include <string>
#include <string_view>

#include "bundle_builder.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  brelix::tools::BundleBuildOptions options;
  // A flag takes a value only when another argument follows it. A trailing flag such as "a b c
  // --skills-commit" becomes a fourth positional argument and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--plugin-version" && has_value) {
      options.plugin_version = argv[++i];
    } else if (argument == "--skills-commit" && has_value) {
      options.skills_commit = argv[++i];
    } else if (argument == "--claude-project-commit" && has_value) {
      options.claude_project_commit = argv[++i];
    } else {
      positional.emplace_back(argument);
    }
  }
  // Exit status 2 means wrong usage; 1 means the build or the verification failed.
  if (positional.size() != 3) {
    std::fprintf(stderr,
                 "usage: bundle_builder <content dir> <bundle dir> <manifest file> [--plugin-version V] "
                 "[--skills-commit C] [--claude-project-commit C]\n");
    return 2;
  }
  auto built = brelix::tools::build_bundle(positional[0], positional[1], positional[2], options);
  if (!built) {
    std::fprintf(stderr, "bundle_builder: %s: %s\n", built.error().code.c_str(), built.error().message.c_str());
    return 1;
  }
  // The bundle just written is checked against its manifest by the engine's verifier. A failure is
  // reported, but the files stay on disk.
  auto verified = brelix::verify_bundle(positional[1], positional[2]);
  if (!verified) {
    std::fprintf(stderr, "bundle_builder: the built bundle does not verify: %s\n", verified.error().message.c_str());
    return 1;
  }
  // The count is of entries in the bundle manifest, including the fixed paths.
  std::printf("%zu files, bundle hash %s\n", built->files.size(), built->plugin_bundle_sha256.c_str());
  return 0;
}
