// Every error text of the content updates, in one place.
#pragma once

#include <string_view>

#include "base/models.hpp"

namespace brelix::content_errors {

using brelix::ErrorText;
using brelix::make_error;

// The release manifest and the update check.
inline constexpr ErrorText bad_plugin_version{"invalid_content_manifest", "Plugin version некорректна."};
// It shares the code invalid_content_manifest with the other manifest texts, so only the text
// tells which field failed.
inline constexpr ErrorText bad_min_installer_version{"invalid_content_manifest", "min_installer_version некорректна."};
// This single text covers every check in meets_contract: schema, channel, date, name, repository,
// hex fields, size and key id.
inline constexpr ErrorText contract_broken{"invalid_content_manifest",
                                           "Подписанный content manifest не соответствует контракту Brelix."};
inline constexpr ErrorText bad_bundle_url{"invalid_content_manifest", "Bundle URL некорректен."};
inline constexpr ErrorText bundle_policy_broken{"invalid_content_manifest",
                                                "Bundle filename или URL не соответствует безопасной policy."};
// Its code differs from the manifest texts: this one is about the local version, not the signed
// manifest.
inline constexpr ErrorText bad_local_plugin_version{"invalid_plugin_version",
                                                    "Локальная версия плагина не соответствует SemVer."};

// Building the client.
inline constexpr ErrorText bad_installer_version{"invalid_installer_version",
                                                 "Версия установщика не соответствует SemVer."};
inline constexpr ErrorText bad_feed_url{"invalid_content_feed", "Content feed URL некорректен."};
inline constexpr ErrorText bad_signature_url{"invalid_content_feed", "Content signature URL некорректен."};
// HttpsClient::make fills "{}" with libcurl's text or with "no trusted root certificates".
inline constexpr ErrorText http_client_failed{"content_http_client_failed", "Не удалось подготовить HTTPS client: {}"};
inline constexpr ErrorText key_not_configured{"content_key_not_configured",
                                              "Этот build установщика не содержит public key для обновлений плагина."};

// Downloads.
inline constexpr ErrorText request_failed{"content_network_error", "Не удалось получить обновление плагина: {}"};
// Transfer::failure chooses this once the final head was accepted, and request_failed before that.
inline constexpr ErrorText body_interrupted{"content_network_error", "Загрузка обновления прервана: {}"};
// "{}" receives http_status_text, for example "404 Not Found".
inline constexpr ErrorText http_status{"content_http_error", "Content server вернул HTTP {}."};
// With no placeholder, it serves both a body over its cap and response heads over 64 KiB.
inline constexpr ErrorText too_large{"content_download_too_large", "Ответ content server превышает допустимый размер."};

// Signatures.
inline constexpr ErrorText key_not_base64{"invalid_content_public_key", "Public key обновлений плагина повреждён."};
// The three key texts share one code and differ only in wording.
inline constexpr ErrorText key_wrong_length{"invalid_content_public_key",
                                            "Public key обновлений плагина имеет неверную длину."};
inline constexpr ErrorText key_not_a_point{"invalid_content_public_key", "Public key обновлений плагина некорректен."};
// The four signature format texts share one code; a failed check gets its own code,
// content_signature_mismatch.
inline constexpr ErrorText signature_not_utf8{"invalid_content_signature", "Подпись обновления не является UTF-8."};
inline constexpr ErrorText signature_not_base64{"invalid_content_signature",
                                                "Подпись обновления имеет неверный формат."};
inline constexpr ErrorText signature_wrong_length{"invalid_content_signature",
                                                  "Подпись обновления имеет неверную длину."};
inline constexpr ErrorText signature_mismatch{
    "content_signature_mismatch", "Подпись обновления плагина не прошла проверку. Обновление не применено."};

}  // namespace brelix::content_errors
