#pragma once
// The interaction script of the embedded browser view and its registration. The script itself
// is interaction_script.js next to this header, compiled in as bytes.
//
// It runs at the start of every top-level document, before the page's own scripts, and:
// - keeps window.__tavloLastInteraction at the time (ms since the Unix epoch) of the last
//   pointerdown, keydown, scroll, input or touchstart (passive, capturing listeners);
// - turns Control+L / Meta+L into a navigation to "tavlo-web-command://search";
// - turns a plain main-button click on an http(s) link into a navigation to
//   "tavlo-web-go://open?url=" + the encoded address, unless the page cancelled the click or the
//   link has a "download" attribute.
// The shell intercepts both addresses and turns them into the UI events "web:palette" and
// "web:navigate".

#include <string_view>

namespace tavlo::records {

inline constexpr std::string_view kLastInteractionGlobal = "__tavloLastInteraction";
inline constexpr std::string_view kPaletteAddress = "tavlo-web-command://search";
inline constexpr std::string_view kOpenLinkAddressPrefix = "tavlo-web-go://open?url=";

// The script text (807 bytes).
std::string_view interaction_script();

// Adds the script to the builder of the embedded browser view as an initialization script of
// the top-level frame only, and hands the builder back. The builder provides
//   add_initialization_script(std::string_view source, bool top_frame_only)
template <class Builder>
Builder& add_interaction_script(Builder& builder) {
  builder.add_initialization_script(interaction_script(), /*top_frame_only=*/true);
  return builder;
}

}  // namespace tavlo::records
