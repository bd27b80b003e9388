/*
 * Builds the Codex plugin deep link from the marketplace file's path, which must be absolute. The
 * path is percent-encoded into the single marketplacePath parameter once the base URL passes its
 * check.
 */
#include "commands/codex_uri.hpp"

#include "commands/uri_encoding.hpp"

namespace brelix {

Result<std::string> build_codex_plugin_uri(const std::filesystem::path& marketplace_file) {
  const std::string text = path_text(marketplace_file);
  // A relative path is rejected here, before anything is encoded.
  if (!is_absolute_path_text(text)) {
    return fail("marketplace_path_not_absolute", "Codex deep link требует абсолютный путь к marketplace.json.");
  }
  const std::string encoded = percent_encode(text);
  if (auto base = check_base_url(codex_plugin_base_url, "invalid_codex_uri", "Не удалось собрать Codex URI: {}"); !base) {
    return fail(base.error());
  }
  return std::string(codex_plugin_base_url) + "?marketplacePath=" + encoded;
}

}  // namespace brelix
