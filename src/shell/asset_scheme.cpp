/*
 * Serves the embedded asset table to the web view under the application's own URI scheme.
 * register_asset_scheme hooks serve into the web context. serve maps each request URI to a path
 * inside the app origin, looks it up and answers through respond. respond attaches the content
 * security policy and nosniff to every answer, 404s included.
 */
#include "shell/asset_scheme.hpp"

#include <libsoup/soup.h>

namespace brelix::shell {
namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
             std::string_view media_type, const std::string& policy) {
  // g_bytes_new copies the body, so the string may go at return; the function then drops its own
  // references to the response, stream and bytes once WebKit has been handed the response.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string content_type(media_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The header list replaces what set_content_type recorded, so it names the
  // type too; without it a style sheet under nosniff would be refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The path of `uri` when it lies inside the application's origin.
std::optional<std::string> app_path(std::string_view uri) {
  if (!is_app_url(uri)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(app_origin.size());
  // Query and fragment are cut off: "<origin>/app.js?v=2#top" gives "/app.js".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const AssetTable& assets = *static_cast<const AssetTable*>(data);
  const std::optional<std::string> path = app_path(webkit_uri_scheme_request_get_uri(request));
  // Every answer carries the policy, the refusals too.
  const std::string policy = assets.page_policy(path.value_or("/"));
  std::optional<web_assets::Asset> asset;
  if (path) {
    asset = assets.lookup(*path);
  }
  if (!asset) {
    respond(request, 404, "Not Found", "Not Found", "text/plain", policy);
    return;
  }
  respond(request, 200, "OK", std::move(asset->bytes), asset->media_type, policy);
}

}  // namespace

std::string app_url(std::string_view page) { return std::string(app_origin) + "/" + std::string(page); }

bool is_app_url(std::string_view uri) {
  // The character after the origin must be '/', so the bare origin, or an origin followed by more
  // host characters, is refused.
  return uri.starts_with(app_origin) && uri.size() > app_origin.size() && uri[app_origin.size()] == '/';
}

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets) {
  const std::string scheme(app_scheme);
  // The table is passed by address and read on every request, so it must outlive the web context;
  // no destroy function is given because the context does not own it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetTable*>(&assets), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace brelix::shell
