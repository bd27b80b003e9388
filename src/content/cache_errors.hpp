// Every error text of the content cache, activation and the archive reader.
#pragma once

#include "content/errors.hpp"

namespace brelix::cache_errors {

using content_errors::ErrorText;
using content_errors::make_error;

// The pointer and loading a cached release.
inline constexpr ErrorText pointer_unsafe_type{"content_cache_corrupt", "Active cache pointer имеет небезопасный тип."};
// Used whenever active.json fails to parse, whatever the parser reported.
inline constexpr ErrorText pointer_bad_json{"content_cache_corrupt", "Active cache pointer содержит некорректный JSON."};
// Used when the pointer parses but its fields break the pointer rules.
inline constexpr ErrorText pointer_broken{"content_cache_corrupt", "Active content cache повреждён. Повторите загрузку."};
// Used when the signed manifest names another version or archive digest than the pointer.
inline constexpr ErrorText pointer_not_manifest{"content_cache_corrupt",
                                                "Active cache pointer не совпадает с подписанным manifest."};
// Used when the stored archive's size or SHA-256 differs from the manifest.
inline constexpr ErrorText cached_archive_damaged{"content_cache_corrupt", "Cached content bundle повреждён."};
// Wraps any failure while loading a cached release; the inner message fills {} and the inner code
// is replaced by this one.
inline constexpr ErrorText cached_release_failed{"content_cache_corrupt", "Active content cache не прошёл проверку: {}"};
// Used by select_bundle when the loaded bundle's plugin version does not parse.
inline constexpr ErrorText cached_version_bad{"content_cache_corrupt", "Cached plugin version некорректна."};
// Used when the cache directory or the release directory is a link or a file rather than a
// directory.
inline constexpr ErrorText release_directory_unsafe{"content_cache_corrupt",
                                                   "Каталог cached release заменён ссылкой или файлом."};
// {} takes the lossily decoded relative path of the first offending entry in the release tree.
inline constexpr ErrorText release_entry_unsafe{"content_cache_corrupt",
                                               "Cached release содержит ссылку, special file или файл с несколькими "
                                               "ссылками: {}"};
// Carries its own code, unlike the cache errors around it, since the embedded bundle is the one at
// fault.
inline constexpr ErrorText embedded_version_bad{"invalid_plugin_version", "Embedded plugin version некорректна."};

// The cache's file primitives.
inline constexpr ErrorText cache_file_unsafe{"unsafe_content_cache",
                                             "Файл content cache имеет небезопасный тип или размер."};
// What the file layer's unsafe_directory refusal becomes through in_cache_words.
inline constexpr ErrorText cache_directory_replaced{"unsafe_content_cache", "Content cache заменён ссылкой или файлом."};

// Unpacking a release archive.
inline constexpr ErrorText archive_entry_damaged{"invalid_content_archive", "Повреждённая archive entry: {}"};
// Shares the content_archive_limit code with archive_over_limits.
inline constexpr ErrorText archive_too_many_entries{"content_archive_limit", "В content archive слишком много файлов."};
inline constexpr ErrorText archive_path_not_utf8{"unsafe_content_archive", "Archive path не является UTF-8."};
inline constexpr ErrorText archive_path_unsafe{"unsafe_content_archive", "Небезопасный путь в content archive: {}"};
inline constexpr ErrorText archive_duplicate_entry{"unsafe_content_archive", "Duplicate archive entry: {}"};
inline constexpr ErrorText archive_entry_not_allowed{"unsafe_content_archive",
                                                     "Archive entry не разрешён bundle contract: {}"};
inline constexpr ErrorText archive_over_limits{"content_archive_limit",
                                               "Content archive превышает безопасные лимиты распаковки."};
// {} names the entry whose data length did not match its header.
inline constexpr ErrorText archive_entry_short{"invalid_content_archive", "Размер archive entry не совпадает: {}"};
inline constexpr ErrorText archive_special_entry{"unsafe_content_archive",
                                                 "Archive содержит ссылку или special file: {}"};
// The archive lacks the bundle's file list, plugin-bundle-files.json.
inline constexpr ErrorText archive_without_manifest{"invalid_content_archive",
                                                    "Content archive не содержит plugin-bundle-files.json."};

// Provenance of an unpacked release.
inline constexpr ErrorText provenance_mismatch{"content_provenance_mismatch",
                                               "Подписанный manifest не совпадает с provenance plugin bundle."};
// Shares its code with provenance_mismatch while naming a different cause.
inline constexpr ErrorText provenance_missing{"content_provenance_mismatch",
                                              "Plugin bundle не содержит source provenance."};

}  // namespace brelix::cache_errors
