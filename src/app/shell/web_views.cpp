// The custom schemes of the web context and the child web views inside the window "main".

#include <libsoup/soup.h>

#include <atomic>

#include "app/assets/ui_addresses.h"
#include "app/shell/desktop_shell_impl.h"
#include "app/shell/e2e_hooks.h"
#include "app/shell/glib_owners.h"

namespace tavlo::app {

namespace {

using ShellImpl = DesktopShell::Impl;

// ---- schemes ----

void finish_scheme_request(WebKitURISchemeRequest* request, const AssetResponse& r) {
  // g_bytes_new copies the body, so the stream does not depend on how long the answer lives.
  glib::Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(r.body.data(), r.body.size()));
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  // The response takes over the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Content-Type goes to two places: the response's own content type, matched in any letter case,
  // and the header list. Appending keeps repeated names as separate headers.
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// `data` is the heap SchemeHandler that register_schemes installed for the scheme. The handler may
// answer at once or later: the answer is posted to the GUI thread and finished there.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SchemeRequest req{webkit_uri_scheme_request_get_uri(request), method ? method : "GET"};
  // End-to-end runs check which UI chunks a page fetched.
  e2e_hooks::report("native asset " + req.url);
  // The request's reference goes with the first answer to the GUI thread; later answers find
  // it taken.
  auto pending =
      std::make_shared<std::atomic<WebKitURISchemeRequest*>>(glib::share(request).release());
  (*handler)(req, [pending](AssetResponse response) {
    // The exchange lets exactly one answer take the request, even when two arrive at the same
    // moment. The posted closure adopts the taken reference, which keeps the request alive until
    // it is finished.
    WebKitURISchemeRequest* taken = pending->exchange(nullptr);
    if (!taken) return;
    ShellImpl::post_to_main([request = glib::adopt(taken), r = std::move(response)] {
      finish_scheme_request(request.get(), r);
    });
  });
}

// ---- child web views ----

gboolean on_child_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto* child = static_cast<ChildView*>(data);
  // FALSE leaves responses to WebKit's default handling, so the navigation policy is asked only
  // about navigations and new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const std::string url = navigation_of(decision).url;
  // Without a policy every address is allowed.
  const bool allowed = !child->options.navigation_policy || child->options.navigation_policy(url);
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The embedded browser has no second window: the page opens in the view itself.
    webkit_web_view_load_uri(child->view, url.c_str());
    // Ignoring cancels only the new window. The load started above is a navigation of its own and
    // comes back through this handler.
    webkit_policy_decision_ignore(decision);
  } else if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // The decision is made by now; TRUE keeps WebKit's default handler from deciding it too.
  return TRUE;
}

// WebKit reports a finished load after a failed one as well, so the callback does not prove that
// the page arrived.
void on_child_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* child = static_cast<ChildView*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !child->options.on_page_loaded) return;
  // Either string may be null, the title for instance when the page has none; the callback then
  // gets an empty string.
  const char* url = webkit_web_view_get_uri(view);
  const char* title = webkit_web_view_get_title(view);
  child->options.on_page_loaded(url ? url : "", title ? title : "");
}

}  // namespace

// Must run before create_child, which builds its views on the `web_context` set here. The handlers
// are moved out of `schemes`, so the list is not usable for a second pass.
void DesktopShell::Impl::register_schemes() {
  web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // The packaged UI is served from the asset map of the context.
  schemes.insert(schemes.begin(),
                 {std::string(kPackagedUiScheme),
                  [this](const SchemeRequest& request, SchemeResponder respond) {
                    // The assets are looked up through `context` at each request, so this object
                    // has to outlive the requests to the scheme.
                    respond(serve_packaged_asset(context->assets, request.url, kPackagedUiOrigin));
                  }});
  for (auto& [scheme, handler] : schemes) {
    auto* entry = new SchemeHandler(std::move(handler));  // lives for the process
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, entry,
                                           nullptr);
    // Secure keeps pages of the scheme from counting as insecure content; CORS-enabled lets other
    // origins send it cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

// Null means either no such child or a child whose script runs in the page's own world. The
// pointer refers to the child's options and is valid only while the child stays in `children`.
const char* DesktopShell::Impl::script_world_of(std::string_view label) const {
  auto it = children.find(label);
  if (it == children.end() || it->second->options.script_world.empty()) return nullptr;
  return it->second->options.script_world.c_str();
}

WebKitWebView* DesktopShell::Impl::find_view(std::string_view label) {
  if (label == kMainWindowLabel) return main_view;
  auto it = children.find(label);
  return it == children.end() ? nullptr : it->second->view;
}

std::expected<void, std::string> DesktopShell::Impl::create_child(ChildWebViewOptions options) {
  // Both checks come before anything is built, so a refused call leaves no widget behind.
  if (!window || !overlay) return std::unexpected(std::string("Main window is unavailable"));
  // A duplicate label would make the emplace at the end fail and free the ChildView that the
  // signal handlers still point to.
  if (children.contains(options.label))
    return std::unexpected("a webview with label `" + options.label + "` already exists");
  auto child = std::make_unique<ChildView>();
  child->options = std::move(options);
  // Each child has its own content manager, so its script reaches no other view.
  auto content = glib::adopt(webkit_user_content_manager_new());
  if (!child->options.init_script.empty()) {
    // A named world shares the page's DOM but not its JavaScript globals. In both cases the script
    // runs in the top frame only, before the page's own scripts.
    const std::string& world = child->options.script_world;
    glib::Owned<WebKitUserScript, webkit_user_script_unref> script(
        world.empty()
            ? webkit_user_script_new(child->options.init_script.c_str(),
                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(
                  child->options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  // Both properties can be set only at construction. The new widget's reference is floating until
  // the overlay takes it.
  child->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content.get(), nullptr));
  composite_in_software_without_gpu(child->view);
  // The handlers keep this address; moving the unique_ptr into `children` does not change it.
  ChildView* raw = child.get();
  g_signal_connect(child->view, "decide-policy", G_CALLBACK(on_child_decide_policy), raw);
  g_signal_connect(child->view, "load-changed", G_CALLBACK(on_child_load_changed), raw);
  GtkWidget* widget = GTK_WIDGET(child->view);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  place_child(raw, raw->options.x, raw->options.y);
  size_child(raw, raw->options.width, raw->options.height);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
  gtk_widget_show(widget);
  // The load starts after the handlers are connected, so the first navigation passes the policy
  // too. With an empty address the view stays blank.
  if (!raw->options.url.empty()) webkit_web_view_load_uri(raw->view, raw->options.url.c_str());
  // The label is read through `raw` because `child` is moved in the same call. Until this entry
  // exists, on_overlay_child_position does not recognise the view.
  children.emplace(raw->options.label, std::move(child));
  return {};
}

void DesktopShell::Impl::place_child(ChildView* child, double x, double y) {
  // The overlay asks for the rectangle (on_overlay_child_position).
  child->options.x = x;
  child->options.y = y;
  // Moving changes no widget property, so the new layout has to be requested for the overlay to
  // ask again.
  gtk_widget_queue_resize(GTK_WIDGET(child->view));
}

void DesktopShell::Impl::size_child(ChildView* child, double width, double height) {
  child->options.width = width;
  child->options.height = height;
  // The fraction is cut off, 320.8 becoming 320, just as in the rectangle handed to the overlay.
  gtk_widget_set_size_request(GTK_WIDGET(child->view), static_cast<int>(width),
                              static_cast<int>(height));
}

gboolean DesktopShell::Impl::on_overlay_child_position(GtkOverlay* /*overlay*/, GtkWidget* widget,
                                                       GdkRectangle* out, gpointer data) {
  // A web view's natural size follows its page's content, and the overlay would give it that
  // when it is larger than the size asked for: the view would spill over the UI around its pane.
  // Each child view gets exactly its rectangle.
  for (const auto& [label, child] : static_cast<ShellImpl*>(data)->children) {
    if (GTK_WIDGET(child->view) != widget) continue;
    out->x = static_cast<int>(child->options.x);
    out->y = static_cast<int>(child->options.y);
    out->width = static_cast<int>(child->options.width);
    out->height = static_cast<int>(child->options.height);
    return TRUE;
  }
  // The widget is not one of the child views; GtkOverlay places it by its own rules.
  return FALSE;
}

}  // namespace tavlo::app
