#pragma once
// Addresses under which the web views load the UI. The packaged UI is served from the
// compiled-in asset map through the scheme "tavlo"; an installed Alpha UI through "alpha-ui".

#include <string_view>

namespace tavlo::app {

inline constexpr std::string_view kPackagedUiScheme = "tavlo";
inline constexpr std::string_view kPackagedUiOrigin = "tavlo://localhost";
inline constexpr std::string_view kPackagedUiAddress = "tavlo://localhost/";
inline constexpr std::string_view kAlphaUiAddress = "alpha-ui://localhost/";

}  // namespace tavlo::app
