// The page's side of the shell: the script injected before the page's own
// (window.__brelix with invoke and listen, and the opener's click watcher),
// the message handler that hands each call to the router and answers on the
// main thread, and the channel of events from the shell to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/page_calls.hpp"

namespace brelix::shell {

// The document-start script: the bridge, then the click watcher when link
// interception is on.
std::string bridge_script(bool link_interception);

class PageBridge {
 public:
  PageBridge() = default;
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Adds the script and the message handler to `manager`; calls go to
  // `router`, which must outlive the manager.
  void install(WebKitUserContentManager* manager, const PageCallRouter& router, bool link_interception);

  // The view that events go to; held weakly.
  void attach_view(WebKitWebView* view);

  // Sends an event to the page from any thread. The page keeps events that
  // nobody listens for yet and hands them to the first listener.
  void emit(std::string_view event, std::string payload_json);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer bridge);

  const PageCallRouter* router_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace brelix::shell
