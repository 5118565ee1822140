#pragma once
// The embedded browser: the view "web-browser" inside the window "main", driven by the
// web_browser command's actions and reporting back through "web:visited", "web:palette" and
// "web:navigate". Everything we run in its pages (the interaction script, the probes, the capture
// script) runs in a script world of our own, so a page can neither redefine nor watch it.

#include <expected>
#include <string>
#include <string_view>

#include "app/lifecycle/shell_services.h"
#include "app/web/web_capture.h"
#include "base/error.h"
#include "base/url.h"

namespace tavlo::app {

inline constexpr std::string_view kBrowserScriptWorld = "tavlo";
inline constexpr std::string_view kBrowserStateProbe =
    "({url:location.href,title:document.title,ready:document.readyState==='complete',"
    "idle:Date.now()-(window.__tavloLastInteraction||Date.now())})";
inline constexpr std::chrono::milliseconds kBrowserScriptTimeout{3000};

// Runs a checked action (the command has refused unknown actions and bad bounds and normalised
// the URL) on the view; answers "{}", "null" or the page's JSON value, or the error text.
std::expected<std::string, std::string> run_web_browser_action(ShellServices& shell,
                                                               const BrowserAction& action);

// Whether the view may navigate to `url`; the palette and link addresses of the interaction
// script become "web:palette" and "web:navigate" and are refused.
bool forward_web_command(ShellServices& shell, std::string_view url);

// The cookies the embedded browser holds for `url` as a Cookie header value, or "Browser is
// unavailable" when there is no view.
Result<std::string> browser_cookie_header(const Url& url);

}  // namespace tavlo::app
