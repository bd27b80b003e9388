// The start-up benchmark's reference: a bare WebKitGTK window of the program's
// size, drawing as the program's does (no hardware acceleration), that loads
// one page from a custom scheme and appends what it sees to a log file, one
// "<name> <wall-clock ms>" line each:
//
//   shell_reference_window trivial LOG [--default-acceleration]
//       a trivial static page that logs its first painted frame
//       ("first-paint") the way the program's page marks its status: a task
//       queued from requestAnimationFrame; with --default-acceleration the
//       view keeps WebKit's own hardware-acceleration policy;
//   shell_reference_window page LOG DIST SCRIPT
//       the program's built page from the directory DIST, with the file
//       SCRIPT put into the page before the page's own script runs. SCRIPT
//       provides the page's bridge (window.__brelix) and logs through
//       window.webkit.messageHandlers.report.postMessage("<name> <value>").
//
// Both modes log "load-finished" and every frame the window draws ("draw").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char trivial_page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Reference</title></head>"
    "<body><h1>Reference page</h1><p>One static page.</p>"
    "<script>requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.report.postMessage("
    "'first-paint ' + (performance.timeOrigin + performance.now()))));</script>"
    "</body></html>";

struct Reference {
  FILE* log = nullptr;
  std::string dist;  // empty in the trivial mode
  bool default_acceleration = false;
};

void log_line(const Reference& reference, const char* name, double milliseconds) {
  std::fprintf(reference.log, "%s %.3f\n", name, milliseconds);
  std::fflush(reference.log);
}

double now_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

const char* media_type(const std::string& path) {
  struct Kind {
    const char* suffix;
    const char* type;
  };
  static constexpr Kind kinds[] = {{".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
                                   {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}};
  for (const Kind& kind : kinds) {
    const std::size_t length = std::strlen(kind.suffix);
    if (path.size() >= length && path.compare(path.size() - length, length, kind.suffix) == 0) {
      return kind.type;
    }
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& reference = *static_cast<const Reference*>(data);
  if (reference.dist.empty()) {
    GInputStream* stream = g_memory_input_stream_new_from_data(trivial_page, std::strlen(trivial_page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(trivial_page)), "text/html");
    g_object_unref(stream);
    return;
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((reference.dist + path).c_str(), &contents, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), media_type(path));
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) {
    log_line(*static_cast<const Reference*>(data), "load-finished", now_ms());
  }
}

// Runs after the view has drawn itself into the window.
gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  log_line(*static_cast<const Reference*>(data), "draw", now_ms());
  return FALSE;
}

// The page's report: "<name> <value>", written as it comes.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto& reference = *static_cast<const Reference*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::fprintf(reference.log, "%s\n", text);
  std::fflush(reference.log);
  g_free(text);
}

int usage() {
  std::fprintf(stderr, "usage: shell_reference_window trivial LOG [--default-acceleration]\n"
                       "       shell_reference_window page LOG DIST SCRIPT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Reference reference;
  std::string script;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "trivial") == 0) {
    if (argc == 4) {
      if (std::strcmp(argv[3], "--default-acceleration") != 0) {
        return usage();
      }
      reference.default_acceleration = true;
    }
  } else if (argc == 5 && std::strcmp(argv[1], "page") == 0) {
    reference.dist = argv[3];
    gchar* text = nullptr;
    if (!g_file_get_contents(argv[4], &text, nullptr, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", argv[4]);
      return 2;
    }
    script = text;
    g_free(text);
  } else {
    return usage();
  }
  reference.log = std::fopen(argv[2], "a");
  if (reference.log == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "reference", serve, &reference, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "reference");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), &reference);
  webkit_user_content_manager_register_script_message_handler(content, "report");
  if (!script.empty()) {
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 820, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // As the program's view: drawn in software.
  if (!reference.default_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &reference);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), &reference);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "reference://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  std::fclose(reference.log);
  return 0;
}
