#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "shell/asset_scheme.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scripts.hpp"

namespace brelix::shell {
namespace {

constexpr std::string_view handler_name = "brelix";

// The window's transport for window.__brelix: invoke(command, args) posts
// {command, args} as JSON text and answers with the shell's reply
// {ok, value | error}; the shell delivers events through the read-only global
// __brelixEvent to the shared event hub.
constexpr std::string_view window_transport = R"js(
const channel = window.webkit.messageHandlers.brelix;

function invoke(command, args) {
  let message;
  try {
    message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
  } catch (failure) {
    return Promise.reject('invalid args for command ' + command + ': ' + failure);
  }
  return channel.postMessage(message).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
}

const { deliver, listen } = pageEvents();
Object.defineProperty(window, '__brelixEvent', { value: deliver });
Object.defineProperty(window, '__brelix', { value: Object.freeze({ invoke, listen }), enumerable: true });
)js";

// Link interception: a click that nobody cancelled, with the primary button
// and neither Meta nor Alt, on a link with an address that opens in a new
// window (or is made with Control or Shift held) goes to the system's
// opener when its scheme is http, https, mailto or tel. Runs last, on the
// window, so that the page's own handlers see the click first.
constexpr std::string_view click_watcher_source = R"js(
window.addEventListener('click', (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
  const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
  if (!link || !link.href) return;
  if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
  let url;
  try {
    url = new URL(link.href);
  } catch {
    return;
  }
  if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
  event.preventDefault();
  window.__brelix.invoke('plugin:opener|open_url', { url: link.href }).catch(() => {});
});
)js";

std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_text(const PageReply& reply) {
  switch (reply.kind) {
    case PageReply::Kind::result:
      return R"({"ok":true,"value":)" + reply.body + "}";
    case PageReply::Kind::client_error:
      return R"({"ok":false,"error":)" + reply.body + "}";
    case PageReply::Kind::host_error:
      break;
  }
  return R"({"ok":false,"error":)" + json_text(reply.body) + "}";
}

// One pending answer: the reply handle and the JavaScript context its value
// must belong to. Answered at most once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  void answer(const PageReply& page_reply) {
    JSCValue* value = jsc_value_new_string(context, reply_text(page_reply).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer bridge) {
  const PageBridge& self = *static_cast<const PageBridge*>(bridge);
  // WebKit's handles are released on the main thread, whichever thread drops
  // the last copy of `respond`.
  std::shared_ptr<PendingReply> pending(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [](PendingReply* done) { on_main_thread([done] { delete done; }); });
  Respond respond = [pending](PageReply page_reply) {
    on_main_thread([pending, page_reply = std::move(page_reply)] { pending->answer(page_reply); });
  };
  // The grant holds for the application's own page only; nothing else is
  // ever loaded, and a call from anywhere else is refused all the same.
  const char* page = self.view_ != nullptr ? webkit_web_view_get_uri(self.view_) : nullptr;
  if (page == nullptr || !is_app_url(page)) {
    respond(PageReply::host_error("calls are accepted from the application's own page only"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    respond(PageReply::host_error("the bridge sends its calls as JSON text"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    respond(PageReply::host_error("the call names no command"));
    return TRUE;
  }
  const std::string command = message["command"].get<std::string>();
  const nlohmann::json& arguments = message["args"];
  if (!arguments.is_object()) {
    respond(PageReply::host_error("invalid args for command " + command + ": a JSON object is required"));
    return TRUE;
  }
  self.router_->invoke(command, arguments.dump(), std::move(respond));
  return TRUE;
}

std::string bridge_script(bool link_interception) {
  std::string script = page_bridge_script(window_transport);
  if (link_interception) {
    script += click_watcher_source;
  }
  return script;
}

void PageBridge::install(WebKitUserContentManager* manager, const PageCallRouter& router, bool link_interception) {
  const std::string source = bridge_script(link_interception);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  const std::string name(handler_name);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + name;
  router_ = &router;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
}

void PageBridge::attach_view(WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
}

void PageBridge::emit(std::string_view event, std::string payload_json) {
  std::string script = "window.__brelixEvent(" + json_text(event) + ", " + payload_json + ");";
  on_main_thread([this, script = std::move(script)] {
    if (view_ == nullptr) {
      return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace brelix::shell
