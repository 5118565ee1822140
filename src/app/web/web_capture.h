#pragma once
// What the capture and browser commands share besides the store: the snapshot builder, and the
// hand-over slots through which the embedded browser and the page-title fetch are reached. The
// shell fills the slots when it has a browser view and an HTTP client; until then each command
// answers as it does without a window or a network.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "records/web/web_snapshot.h"

namespace tavlo::app {

// Builds the snapshot of a capture: refuses an oversized capture ("This page exceeds web capture
// limits": HTML over 2 MiB, Markdown over 256 KiB or more than 512 resources) and a page URL that
// does not parse, fetches the resources (same-origin ones with the embedded browser's cookies)
// and inlines them as data: URLs in place of their placeholders "tavlo-resource://{i}/", puts
// each resource not inlined back as its own URL (escaped for an HTML attribute), and names the
// snapshot by the BLAKE3 digest of the final HTML. Every resource failure is a warning. `saving`
// selects the time budget: 8 s when the capture is saved, else 2 s.
inline constexpr std::chrono::seconds kCaptureSavingBudget{8};
inline constexpr std::chrono::seconds kCaptureBudget{2};
Result<records::WebSnapshot> build_web_snapshot(const records::CapturedPage& capture, bool saving);

// One browser action, checked and with its URL normalised.
struct BrowserAction {
  std::string action;  // "open", "show", "hide", "back", "forward", "reload", "bounds", ...
  std::optional<std::string> url;
  std::optional<double> x, y, width, height;
};

// Runs an action on the embedded browser view; answers its JSON text or an error text.
using WebBrowserSlot = std::function<std::expected<std::string, std::string>(const BrowserAction&)>;
// Fetches a page for its title within 5 seconds of `admitted`; answers its HTML or an error text.
using PageTitleFetchSlot = std::function<std::expected<std::string, std::string>(
    const std::string& url, std::chrono::steady_clock::time_point admitted)>;

// Installs (or, with an empty function, removes) the slot for the rest of the run.
void install_web_browser_slot(WebBrowserSlot slot);
void install_page_title_fetch_slot(PageTitleFetchSlot slot);
// Installs the page-title fetch over the network (app/web_fetch's hardened lookup), the one the
// window and tavlo-invoke both use; it needs no window.
void install_network_page_title_fetch();
// The installed slot, or an empty function.
WebBrowserSlot web_browser_slot();
PageTitleFetchSlot page_title_fetch_slot();

}  // namespace tavlo::app
