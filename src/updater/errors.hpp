// Every failure text of the self-updater, in one place.
//
// The page sorts these texts by the words in them (lower-cased, first match
// wins, in this order): "network"/"timed out"/"connection" mean no link to
// the server, "404"/"not found" an update not published, "pubkey"/"not
// configured" a build without a key, "signature" a refused signature. So a
// text names its cause with exactly one of these words and never repeats
// text from outside (a trusted comment, a key id in hexadecimal) that could
// carry another.
#pragma once

#include "content/errors.hpp"
#include "content/https.hpp"

namespace brelix::updater_errors {

using content_errors::ErrorText;
using content_errors::make_error;

// Settings and arguments.
inline constexpr ErrorText key_not_configured{"updater_not_configured",
                                              "the updater pubkey is not configured in this build"};
inline constexpr ErrorText key_malformed{"updater_not_configured", "the updater pubkey is malformed: {}"};
inline constexpr ErrorText bad_endpoint{"updater_not_configured", "the update feed address is not configured: {}"};
inline constexpr ErrorText bad_current_version{"updater_bad_version", "the running version is no SemVer version: {}"};
inline constexpr ErrorText bad_arguments{"updater_bad_arguments", "invalid updater arguments: {}"};

// Downloads.
inline constexpr HttpsErrorTexts https_texts{
    .client_failed = {"updater_http_client_failed", "cannot set up the HTTPS client for updates: {}"},
    .request_failed = {"updater_network_error", "network error while reaching the update server: {}"},
    .body_interrupted = {"updater_network_error", "network error: the update download broke off: {}"},
    .http_status = {"updater_http_error", "the update server answered HTTP {}"},
    .too_large = {"updater_too_large", "the update server sent more bytes than an update may have"},
};

// The update manifest.
inline constexpr ErrorText bad_manifest{"updater_bad_manifest", "the update manifest is invalid: {}"};
inline constexpr ErrorText no_platform{"updater_bad_manifest", "the update manifest offers nothing for {}"};

// Signatures.
inline constexpr ErrorText signature_malformed{"updater_signature_error", "the update signature is malformed: {}"};
inline constexpr ErrorText signature_other_key{"updater_signature_error",
                                               "the update signature was made with another key"};
inline constexpr ErrorText signature_comment_forged{"updater_signature_error",
                                                    "the trusted comment of the update signature does not verify"};
inline constexpr ErrorText signature_comment_mismatch{
    "updater_signature_error", "the trusted comment of the update signature does not name {}"};
inline constexpr ErrorText signature_mismatch{"updater_signature_error",
                                              "the update signature does not match the downloaded file"};

// Installing.
inline constexpr ErrorText nothing_pending{"updater_nothing_pending", "no update is pending: check for updates first"};
inline constexpr ErrorText busy{"updater_busy", "an update is already being installed"};
inline constexpr ErrorText not_installed{
    "updater_not_installed",
    "this copy does not run from an installed directory ({}); only an installed copy can update itself"};
inline constexpr ErrorText bad_archive{"updater_bad_archive", "the update archive is refused: {}"};
inline constexpr ErrorText bad_unpacked{"updater_bad_archive", "the unpacked update is incomplete: {}"};
inline constexpr ErrorText install_failed{"updater_install_failed", "installing the update failed: {}"};

}  // namespace brelix::updater_errors
