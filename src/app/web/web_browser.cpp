#include "app/web/web_browser.h"

#include "app/lifecycle/app_menu.h"
#include "base/utf8.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/web/capture_script.h"
#include "records/web/interaction_script.h"

namespace tavlo::app {
namespace {

using Answer = std::expected<std::string, std::string>;

const std::string kEmpty = "{}";

constexpr std::string_view kCallDefinedCapture =
    "typeof globalThis.__tavloCapture === 'function' ? globalThis.__tavloCapture() : null";

// Form-data decoding of a query value: "+" is a space, %XX a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first query parameter named `name`, decoded.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The page's value as JSON text, checked to parse.
Answer page_value(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(text.error());
  auto value = records::json::parse(*text);
  if (!value) return std::unexpected(value.error().text());
  return records::json::to_text(*value);
}

// The page that is left is captured before the next one opens, so once its page has loaded the
// capture script is defined and run once on a sample page of its own, off that path: the capture
// itself then only calls a function whose code is already compiled in this page.
constexpr std::string_view kDefineCaptureFunction =
    "\n;typeof globalThis.__tavloCaptureWarmUp === 'function' && "
    "globalThis.__tavloCaptureWarmUp();undefined";

void define_capture_function(ShellServices& shell) {
  shell.evaluate_script_then(
      kWebBrowserLabel,
      std::string(records::capture_script()) + std::string(kDefineCaptureFunction),
      [](const std::expected<std::string, std::string>&) {});
}

// The capture function of the page, or, when the page has none yet (it is still loading, or
// the definition failed), the whole script that defines and calls it.
Answer capture_page(ShellServices& shell) {
  auto defined =
      page_value(shell.evaluate_script(kWebBrowserLabel, std::string(kCallDefinedCapture),
                                       kBrowserScriptTimeout, "Browser capture timed out"));
  if (!defined || *defined != "null") return defined;
  return page_value(shell.evaluate_script(kWebBrowserLabel, records::capture_script_call(),
                                          kBrowserScriptTimeout, "Browser capture timed out"));
}

// When a page has loaded: its address and title go to the UI as "web:visited". The view knows
// both when it reports the load (the address it shows, the title the page set), so the report
// leaves at once rather than after a trip into a page that may still be busy with its own
// load handlers. They are the page's texts: valid UTF-8 whatever it sent, and shown only as text.
void report_browser_visit(ShellServices& shell, const std::string& url, const std::string& title) {
  std::string payload = "{\"title\":";
  records::json::append_string(payload, lossy_utf8(title));
  payload += ",\"url\":";
  records::json::append_string(payload, lossy_utf8(url));
  payload += '}';
  (void)shell.emit_to_main(kWebVisitedEvent, std::move(payload));
  define_capture_function(shell);
}

template <class T>
Answer done(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return kEmpty;
}

Answer open_browser(ShellServices& shell, const BrowserAction& action) {
  const std::string& url = *action.url;
  if (shell.child_web_view_exists(kWebBrowserLabel)) {
    if (auto hidden = shell.show_child(kWebBrowserLabel, false); !hidden)
      return std::unexpected(hidden.error());
    return done(shell.navigate_child(kWebBrowserLabel, url));
  }
  if (!shell.main_window_exists())
    return std::unexpected(std::string("Main window is unavailable"));
  ChildWebViewOptions options;
  options.label = std::string(kWebBrowserLabel);
  options.url = url;
  options.init_script = std::string(records::interaction_script());
  options.script_world = std::string(kBrowserScriptWorld);
  options.navigation_policy = [&shell](const std::string& to) {
    return forward_web_command(shell, to);
  };
  options.on_page_loaded = [&shell](const std::string& url, const std::string& title) {
    report_browser_visit(shell, url, title);
  };
  options.x = action.x.value_or(0);
  options.y = action.y.value_or(100);
  options.width = action.width.value_or(800);
  options.height = action.height.value_or(400);
  if (auto created = shell.create_child_web_view(std::move(options)); !created)
    return std::unexpected(created.error());
  // Always hidden after "open": the UI shows it once its pane is in place.
  return done(shell.show_child(kWebBrowserLabel, false));
}

}  // namespace

Answer run_web_browser_action(ShellServices& shell, const BrowserAction& action) {
  const std::string& name = action.action;
  if (name == "open") return open_browser(shell, action);
  if (name == "close") {
    if (!shell.child_web_view_exists(kWebBrowserLabel)) return kEmpty;
    return done(shell.close_child(kWebBrowserLabel));
  }
  if (!shell.child_web_view_exists(kWebBrowserLabel)) return std::string("null");
  if (name == "show" || name == "hide")
    return done(shell.show_child(kWebBrowserLabel, name == "show"));
  if (name == "back") return done(shell.run_script(kWebBrowserLabel, "history.back()"));
  if (name == "forward") return done(shell.run_script(kWebBrowserLabel, "history.forward()"));
  if (name == "reload") return done(shell.run_script(kWebBrowserLabel, "location.reload()"));
  if (name == "bounds") {
    if (auto placed =
            shell.set_child_position(kWebBrowserLabel, action.x.value_or(0), action.y.value_or(0));
        !placed)
      return std::unexpected(placed.error());
    auto at_least_one = [](const std::optional<double>& v) { return v && *v > 1 ? *v : 1.0; };
    return done(shell.set_child_size(kWebBrowserLabel, at_least_one(action.width),
                                     at_least_one(action.height)));
  }
  if (name == "state") {
    return page_value(shell.evaluate_script(kWebBrowserLabel, std::string(kBrowserStateProbe),
                                            kBrowserScriptTimeout, "Browser capture timed out"));
  }
  if (name == "capture") return capture_page(shell);
  return std::unexpected(std::string("Unknown browser action"));
}

bool forward_web_command(ShellServices& shell, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "tavlo-web-command") {
    (void)shell.emit_to_main_empty("web:palette");
    return false;
  }
  if (parsed->scheme == "tavlo-web-go") {
    if (parsed->query) {
      if (auto target = query_parameter(*parsed->query, "url")) {
        // The page chose these bytes: a JSON string of valid UTF-8 whatever they are.
        std::string payload;
        records::json::append_string(payload, lossy_utf8(*target));
        (void)shell.emit_to_main("web:navigate", std::move(payload));
      }
    }
    return false;
  }
  return parsed->scheme == "http" || parsed->scheme == "https";
}

Result<std::string> browser_cookie_header(const Url& url) {
  ShellServices* shell = shell_services();
  if (shell == nullptr || !shell->child_web_view_exists(kWebBrowserLabel))
    return fail(ErrorKind::unavailable, "Browser is unavailable");
  auto cookies = shell->cookies_for_url(url.href());
  if (!cookies) return fail(ErrorKind::unavailable, cookies.error());
  return std::move(*cookies);
}

}  // namespace tavlo::app
