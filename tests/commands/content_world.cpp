/*
 * Points a CommandsWorld's hosts at a test content server. The constructor writes the server's CA
 * certificate to the temp folder. publish builds a bundle in a fresh numbered folder and archives
 * it with GNU tar. It then derives the manifest, lets the caller edit it, and publishes both
 * manifest and archive signed. start_content_host passes the feed URL, public key and that CA file
 * to a host. new_requests keeps a cursor into the server's request log, so each call returns only
 * the requests made since the previous call.
 */
#include "content_world.hpp"

namespace brelix::testing {

ContentCommandsWorld::ContentCommandsWorld() { write_file(temp() / "ca.pem", content_.certificate_authority().certificate_pem()); }

PublishedRelease ContentCommandsWorld::publish(const std::string& version, const std::string& variant,
                                               const std::function<void(nlohmann::ordered_json&)>& change) {
  // The post-increment gives release-0, release-1 and so on, so a second publish never builds over
  // an earlier release's folder.
  const std::filesystem::path dir = temp() / ("release-" + std::to_string(releases_made_++));
  BuiltBundle bundle = make_bundle(dir, commands_bundle_spec(version, variant));
  std::string archive = gnu_tar_archive(dir, bundle_member_names(bundle));
  nlohmann::ordered_json manifest = release_manifest(bundle.metadata, archive, content_.server().origin());
  // The edit runs before archive_path is read and before signing. Changing the manifest's bundle
  // filename therefore changes where the archive is served.
  if (change) change(manifest);
  const std::string archive_path = "/codex-plugin-content/" + manifest["bundle"]["filename"].get<std::string>();
  // Every publish signs to the same feed path, so the newest manifest replaces the previous one as
  // the feed.
  content_.publish_signed(feed_path, manifest.dump(2));
  content_.publish_signed(archive_path, archive);
  return PublishedRelease{std::move(bundle), std::move(archive), std::move(manifest), archive_path};
}

std::unique_ptr<IpcHostProcess> ContentCommandsWorld::start_content_host(const std::vector<std::string>& extra,
                                                                         const std::vector<std::string>& environment) const {
  // The CA path must match the file the constructor wrote, or the host cannot check the server's
  // certificate.
  std::vector<std::string> options{"--content-feed", content_.feed_url(), "--content-key",
                                   content_.signing_key().public_key_base64(), "--ca-file",
                                   (temp() / "ca.pem").string()};
  options.insert(options.end(), extra.begin(), extra.end());
  return start(options, environment);
}

std::vector<std::string> ContentCommandsWorld::new_requests() {
  const std::vector<std::string> all = content_.server().requests();
  // The min keeps the start within the log. For example, with 3 seen and 5 logged, the last 2 are
  // returned; a log shorter than the count seen yields all of it.
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_seen_, all.size())),
                                 all.end());
  requests_seen_ = all.size();
  return fresh;
}

}  // namespace brelix::testing
