// The application's one window: its size, place and icon from the context,
// the web view with the page, the navigation policy that keeps every other
// origin out, and the modal dialog that answers the page's confirm().
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"

namespace brelix::shell {

struct WebViewSetup {
  WebKitWebContext* context;
  WebKitUserContentManager* content_manager;
  bool controlled_by_automation;
  // confirm() gets WebKit's own dialog inside the view in place of the
  // window's modal one: WebDriver's alert commands can answer only that one.
  bool webkit_confirm_dialog;
};

// Creates the window for `application` and its web view, shows it and starts
// loading the page. The view belongs to the window.
WebKitWebView* create_main_window(GtkApplication* application, const AppContext& context, const WebViewSetup& setup);

}  // namespace brelix::shell
