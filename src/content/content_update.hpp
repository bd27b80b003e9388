// Signed content updates: the release manifest, the content client with its
// capped HTTPS downloads and Ed25519 signatures.
#pragma once

#include "base/base64.hpp"
#include "content/client.hpp"
#include "content/https.hpp"
#include "content/release.hpp"
#include "content/signature.hpp"
#include "base/rfc3339.hpp"
#include "base/url_rules.hpp"
#include "content/activation.hpp"
#include "content/cache.hpp"
