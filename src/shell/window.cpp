#include "shell/window.hpp"

#include <string>

#include "shell/asset_scheme.hpp"

namespace brelix::shell {
namespace {

// Only the application's own pages are loaded, in the window itself: every
// other address and every new window is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      break;
  }
  return FALSE;
}

// `data` is the page's dialog, held until it is answered here.
void on_confirm_response(GtkDialog* widget, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// confirm() gets a modal dialog of the window; the page waits for the answer.
// Alerts and prompts keep WebKit's own dialogs, and so does confirm() when
// `webkit_confirm` is set: WebKit lets WebDriver accept or dismiss only its
// own dialogs, and ignores those that the application shows itself.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer webkit_confirm) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM || webkit_confirm != nullptr) {
    return FALSE;
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* widget = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
                                             webkit_script_dialog_get_message(dialog));
  if (GTK_IS_WINDOW(toplevel)) {
    gtk_window_set_title(GTK_WINDOW(widget), gtk_window_get_title(GTK_WINDOW(toplevel)));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  g_signal_connect(widget, "response", G_CALLBACK(on_confirm_response), webkit_script_dialog_ref(dialog));
  gtk_widget_show(widget);
  return TRUE;
}

void close_window(WebKitWebView* view, gpointer) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(toplevel)) {
    gtk_widget_destroy(toplevel);
  }
}

GdkPixbuf* icon_pixbuf(IconPixels pixels) {
  GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, default_icon_size,
                                                default_icon_size, default_icon_size * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

WebKitWebView* create_main_window(GtkApplication* application, const AppContext& context, const WebViewSetup& setup) {
  const WindowConfig& config = context.config.window;
  GtkWidget* window = gtk_application_window_new(application);
  gtk_widget_set_name(window, std::string(config.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.initial.width),
                              static_cast<gint>(config.initial.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<gint>(config.minimum.width);
  limits.min_height = static_cast<gint>(config.minimum.height);
  auto hints = GDK_HINT_MIN_SIZE;
  if (config.maximum) {
    limits.max_width = static_cast<gint>(config.maximum->width);
    limits.max_height = static_cast<gint>(config.maximum->height);
    hints = static_cast<GdkWindowHints>(hints | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, hints);
  if (config.centred) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  GdkPixbuf* icon = icon_pixbuf(context.default_icon);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                            "user-content-manager", setup.content_manager,
                                            "is-controlled-by-automation", setup.controlled_by_automation, nullptr));
  // The page is a few cards with no GPU work. Drawn without GPU compositing
  // its web process holds about half the memory, and it stays clear of the
  // GPU paths (DMA-BUF renderer, compositing on some drivers) that leave the
  // window blank or black on some Linux desktops.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog),
                   setup.webkit_confirm_dialog ? GINT_TO_POINTER(1) : nullptr);
  g_signal_connect(view, "close", G_CALLBACK(close_window), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, app_url(config.page).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return view;
}

}  // namespace brelix::shell
