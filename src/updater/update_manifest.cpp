/*
 * Parses the JSON update feed into an UpdateManifest for one platform. It refuses the whole
 * manifest if any part is malformed, even in another platform's entry. Each failure becomes
 * `updater_bad_manifest` through the two refuse overloads, except a missing platform, which is
 * `no_platform`.
 */
#include "updater/update_manifest.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "updater/errors.hpp"

namespace brelix {
namespace {

using namespace updater_errors;

// The second overload keeps only a cause's message, so every cause is reported under this file's
// error text.
std::unexpected<ClientError> refuse(std::string_view why) { return fail(make_error(bad_manifest, why)); }
std::unexpected<ClientError> refuse(const ClientError& cause) { return refuse(cause.message); }

struct PlatformEntry {
  Url url;
  std::string signature_file;
};

// The signature is decoded from base64 into the text of a signature file. It is not parsed here.
Result<PlatformEntry> read_platform(const json::Value& value, std::string_view name) {
  auto reader = json::ObjectReader::open(value, "platforms." + std::string(name), {"url", "signature"});
  if (!reader) return refuse(reader.error());
  auto url_text = reader->string("url");
  if (!url_text) return refuse(url_text.error());
  auto signature_text = reader->string("signature");
  if (!signature_text) return refuse(signature_text.error());

  auto url = parse_url(*url_text);
  // A URL that parses with any scheme other than https is refused like a URL that does not parse.
  if (!url || url->scheme != "https") return refuse("the archive address is no https URL");
  auto signature_file = base64_decode_strict(*signature_text);
  if (!signature_file) return refuse("the archive's signature is not base64");
  return PlatformEntry{std::move(*url), std::move(*signature_file)};
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform) {
  // The cap is checked before JSON parsing, so an oversized text is never parsed.
  if (text.size() > update_manifest_cap) return refuse("larger than 64 KiB");
  auto root = json::parse(text);
  if (!root) return refuse(root.error());
  auto reader = json::ObjectReader::open(*root, "update manifest", {"version", "notes", "pub_date", "platforms"});
  if (!reader) return refuse(reader.error());

  UpdateManifest manifest;
  auto version_text = reader->string("version");
  if (!version_text) return refuse(version_text.error());
  auto version = SemVer::parse(*version_text);
  if (!version) return refuse("the version is no SemVer version");
  manifest.version = std::move(*version);

  auto notes = reader->optional_string("notes");
  if (!notes) return refuse(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = reader->optional_string("pub_date");
  if (!pub_date) return refuse(pub_date.error());
  // The time is only validated. The original text is what gets stored.
  if (*pub_date && !parse_rfc3339(**pub_date)) return refuse("pub_date is no RFC 3339 time");
  manifest.pub_date = std::move(*pub_date);

  auto platforms = reader->object("platforms");
  if (!platforms) return refuse(platforms.error());
  // Other platforms' entries are read too, so that a damaged manifest is
  // refused whichever platform reads it.
  auto names = json::sorted_members_last_wins(**platforms, "platforms");
  if (!names) return refuse(names.error());
  // Fewer names than members means a name was given twice, and the whole manifest is refused.
  if ((*platforms)->members.size() != names->size()) return refuse("a platform is named twice");
  bool found = false;
  // A broken entry under any name fails the parse, even after the matching platform has already
  // been found.
  for (const auto& [name, value] : *names) {
    auto entry = read_platform(*value, name);
    if (!entry) return fail(entry.error());
    if (name != platform) continue;
    manifest.url = std::move(entry->url);
    manifest.signature_file = std::move(entry->signature_file);
    found = true;
  }
  // The error names the caller's platform, not text taken from the manifest.
  if (!found) return fail(make_error(no_platform, platform));
  return manifest;
}

}  // namespace brelix
