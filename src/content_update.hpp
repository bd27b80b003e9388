// Signed content updates: the release manifest, the content client with its
// capped HTTPS downloads and Ed25519 signatures.
#pragma once

#include "base64.hpp"
#include "content_update_client.hpp"
#include "content_update_https.hpp"
#include "content_update_release.hpp"
#include "content_update_signature.hpp"
#include "rfc3339.hpp"
#include "url_rules.hpp"
#include "content_update_activation.hpp"
#include "content_update_cache.hpp"
