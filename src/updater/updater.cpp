/*
 * Implements Updater's two calls on a hidden State that holds the settings, the pending update and
 * two mutexes. check validates its arguments and the settings, fetches the manifest from the https
 * endpoint under update_manifest_cap, and checks the manifest's signature against the public key
 * and the expected trusted comment. It stores the manifest as pending only when its version is
 * newer, or older with downgrades allowed. download_and_install needs a pending update left by an
 * earlier check: it copies it, checks the signature again, streams the archive into memory while
 * emitting Started and Progress events, verifies the whole archive, emits Finished, installs and
 * clears the pending update. Callers receive only the error's message text.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "content/https.hpp"
#include "updater/errors.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/update_manifest.hpp"

namespace brelix {
namespace {

using namespace updater_errors;
using std::chrono::milliseconds;

// The largest update archive downloaded (it is held in memory to be verified
// before a byte of it is unpacked).
constexpr std::uint64_t update_archive_cap = 268'435'456;
// The check's total timeout when the arguments give none. A given timeout must lie between 1 ms
// and max_check_timeout.
constexpr milliseconds default_check_timeout{30'000};
constexpr milliseconds max_check_timeout{600'000};
// The connect phase never gets longer than this, and client() lowers it to the total when the
// total is shorter. For example, a 5 000 ms check must also connect within 5 000 ms.
constexpr milliseconds connect_timeout{10'000};
// The archive download uses this fixed total rather than a caller's value, because
// download_and_install accepts no timeout argument.
constexpr milliseconds download_timeout{1'800'000};
// Progress events carry at least this many bytes (the last one excepted), so
// that a large download does not flood the page with events.
constexpr std::uint64_t progress_step = 65'536;

// The defaults below apply to any key the arguments object leaves out.
struct CheckArguments {
  bool allow_downgrades = false;
  milliseconds timeout = default_check_timeout;
};

// Allows only the keys allowDowngrades and timeout. Every failure, whether from parsing, opening
// the object or reading a key, is re-raised as bad_arguments carrying the underlying message.
Result<CheckArguments> parse_check_arguments(std::string_view text) {
  const auto refuse = [](std::string_view why) { return fail(make_error(bad_arguments, why)); };
  auto value = json::parse(text);
  if (!value) return refuse(value.error().message);
  auto reader = json::ObjectReader::open(*value, "arguments", {"allowDowngrades", "timeout"});
  if (!reader) return refuse(reader.error().message);
  CheckArguments arguments;
  if (reader->has("allowDowngrades")) {
    auto allow = reader->boolean("allowDowngrades");
    if (!allow) return refuse(allow.error().message);
    arguments.allow_downgrades = *allow;
  }
  if (reader->has("timeout")) {
    auto timeout = reader->u64("timeout");
    if (!timeout) return refuse(timeout.error().message);
    // Zero and anything above max_check_timeout are refused: 600000 passes, 600001 fails. The cast
    // keeps the comparison between unsigned values.
    if (*timeout == 0 || *timeout > static_cast<std::uint64_t>(max_check_timeout.count())) {
      return refuse("timeout must lie between 1 and 600000 ms");
    }
    arguments.timeout = milliseconds(*timeout);
  }
  return arguments;
}

// download_and_install takes no options, but its text must still be a JSON object. The empty key
// list makes any key an error.
Result<void> parse_no_arguments(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(make_error(bad_arguments, value.error().message));
  if (auto reader = json::ObjectReader::open(*value, "arguments", {}); !reader) {
    return fail(make_error(bad_arguments, reader.error().message));
  }
  return {};
}

// What a release's signature must name in its trusted comment, since nothing
// else ties the manifest's version and platform to the signed archive.
std::string expected_trusted_comment(const SemVer& version) {
  // For version 1.6.0 this is the program name, a space, 1.6.0, a space and the platform. A
  // signature made for another version or platform fails even when its key is right.
  return std::string(installed_program_name) + " " + version.to_string() + " " + std::string(update_platform);
}

// Parses the manifest's decoded signature file and checks its trusted comment against the key and
// the expected text. The archive is not involved here; the returned signature is what the archive
// bytes are checked against later.
Result<MinisignSignature> verified_signature(const UpdateManifest& manifest, const MinisignPublicKey& key) {
  auto signature = parse_minisign_signature(manifest.signature_file);
  if (!signature) return fail(signature.error());
  if (auto verified = verify_minisign_comment(*signature, key, expected_trusted_comment(manifest.version)); !verified) {
    return fail(verified.error());
  }
  return signature;
}

// A missing note or date becomes JSON null rather than being left out, so both keys are always
// present.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The answer of check. currentVersion is the settings' text as given, not the parsed SemVer
// re-printed.
std::string update_json(const UpdateManifest& manifest, std::string_view current_version) {
  nlohmann::ordered_json update;
  update["version"] = manifest.version.to_string();
  update["currentVersion"] = current_version;
  update["body"] = optional_text(manifest.notes);
  update["date"] = optional_text(manifest.pub_date);
  return json::dump_compact(update);
}

// contentLength is null when the server announced no length.
std::string started_event(std::optional<std::uint64_t> content_length) {
  nlohmann::ordered_json event{{"event", "Started"}};
  event["data"]["contentLength"] =
      content_length ? nlohmann::ordered_json(*content_length) : nlohmann::ordered_json(nullptr);
  return json::dump_compact(event);
}

std::string progress_event(std::uint64_t chunk_length) {
  nlohmann::ordered_json event{{"event", "Progress"}};
  event["data"]["chunkLength"] = chunk_length;
  return json::dump_compact(event);
}

std::string finished_event() { return json::dump_compact(nlohmann::ordered_json{{"event", "Finished"}}); }

// Downloads the archive whole, telling `emit` when it starts and as it grows.
Result<std::string> download_archive(const HttpsClient& http, const Url& url,
                                     const std::function<void(std::string)>& emit) {
  std::string archive;
  std::uint64_t unreported = 0;
  // Both lambdas capture archive, unreported and emit by reference, so the sink is only valid
  // during the stream call below.
  const DownloadSink sink{
      .on_start =
          [&](std::optional<std::uint64_t> content_length) -> Result<void> {
        // Reserves the announced length so that appending chunks does not reallocate again and
        // again.
        if (content_length) archive.reserve(static_cast<std::size_t>(*content_length));
        emit(started_event(content_length));
        return {};
      },
      .on_chunk =
          [&](std::string_view chunk) -> Result<void> {
        archive.append(chunk);
        unreported += chunk.size();
        // Bytes accumulate across chunks until they reach progress_step. With 40 000-byte chunks,
        // the first event reports 80 000 after the second chunk, and the count then starts again
        // from zero.
        if (unreported >= progress_step) {
          emit(progress_event(unreported));
          unreported = 0;
        }
        return {};
      },
  };
  // Any failure the stream reports ends the download here, and the bytes gathered so far are
  // dropped.
  if (auto streamed = http.stream(CappedDownload{.url = url.href(), .cap = update_archive_cap}, sink); !streamed) {
    return fail(streamed.error());
  }
  // Reports the remainder below progress_step once, so the Progress events together add up to the
  // archive's full length.
  if (unreported > 0) emit(progress_event(unreported));
  return archive;
}

// Keeps only the error's message; its code does not reach the caller.
std::expected<std::string, std::string> as_answer(const Result<std::string>& result) {
  if (result) return *result;
  return std::unexpected(result.error().message);
}

}  // namespace

struct Updater::State {
  UpdaterSettings settings;
  // Guards only pending and is held briefly, so a check can run while another thread holds
  // install_mutex during a download.
  std::mutex pending_mutex;
  std::optional<UpdateManifest> pending;  // the update found by the last check
  std::mutex install_mutex;               // held while an update downloads and installs

  // Builds a fresh client on every call. It trusts the built-in roots plus any extra roots from
  // the settings, and caps the connect timeout by the total.
  Result<HttpsClient> client(milliseconds total_timeout) const {
    return HttpsClient::make(HttpsClientOptions{
        .user_agent = "Brelix-Codex-Plugin-Installer/" + settings.current_version,
        .trusted_roots_pem = std::string(builtin_web_roots_pem()) + "\n" + settings.extra_roots_pem,
        .connect_timeout = std::min(connect_timeout, total_timeout),
        .total_timeout = total_timeout,
        .error_texts = https_texts,
    });
  }

  Result<std::string> check(std::string_view arguments_json);
  Result<std::string> download_and_install(std::string_view arguments_json,
                                           const std::function<void(std::string)>& emit);
};

// Key, current version and endpoint are re-validated on every call, and the endpoint must use
// https. Any failure before the lock leaves pending as it was.
Result<std::string> Updater::State::check(std::string_view arguments_json) {
  auto arguments = parse_check_arguments(arguments_json);
  if (!arguments) return fail(arguments.error());
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  auto current = SemVer::parse(settings.current_version);
  if (!current) return fail(make_error(bad_current_version, settings.current_version));
  auto endpoint = parse_url(settings.endpoint);
  if (!endpoint || endpoint->scheme != "https") return fail(make_error(bad_endpoint, settings.endpoint));

  auto http = client(arguments->timeout);
  if (!http) return fail(http.error());
  const CappedDownload feed{.url = endpoint->href(), .cap = update_manifest_cap};
  // download_all takes a span; a one-element span holding the feed yields one body, read through
  // front().
  auto bodies = http->download_all(std::span(&feed, 1));
  if (!bodies) return fail(bodies.error());
  auto manifest = parse_update_manifest(bodies->front());
  if (!manifest) return fail(manifest.error());
  // A manifest whose signature does not carry this version and platform is refused before it can
  // become pending.
  if (auto signature = verified_signature(*manifest, *key); !signature) return fail(signature.error());

  // A three-way comparison. With current 1.5.0, a manifest of 1.6.0 is offered, 1.4.0 is offered
  // only with allowDowngrades, and an equal 1.5.0 is never offered.
  const auto order = manifest->version <=> *current;
  const bool offered = order > 0 || (order < 0 && arguments->allow_downgrades);
  // Taken only after the network work is done. A check that offers nothing also clears any update
  // an earlier check left pending.
  std::lock_guard lock(pending_mutex);
  if (!offered) {
    pending.reset();
    return std::string("null");
  }
  // Replaces any earlier pending update, so the last successful check wins.
  pending = *manifest;
  return update_json(*manifest, settings.current_version);
}

Result<std::string> Updater::State::download_and_install(std::string_view arguments_json,
                                                         const std::function<void(std::string)>& emit) {
  if (auto arguments = parse_no_arguments(arguments_json); !arguments) return fail(arguments.error());
  // With try_to_lock, a second call made while one is running fails at once with busy instead of
  // waiting.
  std::unique_lock install_lock(install_mutex, std::try_to_lock);
  if (!install_lock) return fail(make_error(busy));
  std::optional<UpdateManifest> update;
  {
    // Copies pending under the lock, so a concurrent check may replace it without changing the
    // update being installed.
    std::lock_guard lock(pending_mutex);
    update = pending;
  }
  if (!update) return fail(make_error(nothing_pending));
  // Checked before any download, so an unusable install directory costs no network traffic.
  if (auto installed = check_installed_directory(settings.install_dir); !installed) return fail(installed.error());
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  // Checked against the key once more; the signature returned is the one the archive bytes must
  // match below.
  auto signature = verified_signature(*update, *key);
  if (!signature) return fail(signature.error());

  auto http = client(download_timeout);
  if (!http) return fail(http.error());
  auto archive = download_archive(*http, update->url, emit);
  if (!archive) return fail(archive.error());
  // Nothing of the archive is unpacked before its signature verifies.
  if (auto verified = verify_minisign_file(*signature, *key, *archive); !verified) return fail(verified.error());
  // Finished is sent only after the archive verifies. A failed verification leaves the last
  // Progress event as the final event.
  emit(finished_event());

  // On an install failure, pending stays set, so the call can be tried again without a new check.
  if (auto installed = install_update_archive(settings.install_dir, *archive); !installed) {
    return fail(installed.error());
  }
  // Cleared only after a successful install. This also clears anything a check running at the same
  // time stored as pending.
  std::lock_guard lock(pending_mutex);
  pending.reset();
  return std::string("null");
}

// The settings are moved into State; nothing is read from the network until check is called.
Updater::Updater(UpdaterSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
}
Updater::~Updater() = default;

std::expected<std::string, std::string> Updater::check(std::string_view arguments_json) {
  return as_answer(state_->check(arguments_json));
}

std::expected<std::string, std::string> Updater::download_and_install(
    std::string_view arguments_json, std::function<void(std::string event_payload_json)> emit) {
  // An empty emit is swapped for one that drops events, so the download code can call emit without
  // testing it.
  if (!emit) emit = [](std::string) {};
  return as_answer(state_->download_and_install(arguments_json, emit));
}

}  // namespace brelix
