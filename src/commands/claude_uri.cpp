/*
 * Builds the Claude cowork deep link for a folder and a first prompt. The folder path must be
 * absolute. Both the path and the prompt are percent-encoded into the folder and q parameters
 * after the base URL passes its check.
 */
#include "commands/claude_uri.hpp"

#include "commands/uri_encoding.hpp"

namespace brelix {

Result<std::string> build_claude_cowork_uri(const std::filesystem::path& folder, std::string_view prompt) {
  const std::string text = path_text(folder);
  // A relative folder fails at this point, before any encoding.
  if (!is_absolute_path_text(text)) {
    return fail("claude_folder_not_absolute", "Claude deep link требует абсолютный путь к папке Brelix.");
  }
  const std::string encoded_folder = percent_encode(text);
  const std::string encoded_prompt = percent_encode(prompt);
  // The base URL is checked on every call, and its failure is passed on unchanged.
  if (auto base = check_base_url(claude_cowork_base_url, "invalid_claude_uri", "Не удалось собрать Claude URI: {}");
      !base) {
    return fail(base.error());
  }
  return std::string(claude_cowork_base_url) + "?folder=" + encoded_folder + "&q=" + encoded_prompt;
}

}  // namespace brelix
