// The labels of the program's windows: the one name each window is created, found, allowed and addressed by.
#pragma once

#include <string_view>

namespace quillmere::config {

// The start-up windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";
inline constexpr std::string_view kUsersWindow = "users";

// The windows the front end opens itself.
inline constexpr std::string_view kOpsWindow = "ops";
inline constexpr std::string_view kReportPreviewWindow = "report-preview";
inline constexpr std::string_view kDynamicIslandWindow = "dynamic-island";
inline constexpr std::string_view kAgentPetWindow = "agent-pet";

// The popup menus the native side opens.
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";
inline constexpr std::string_view kStashMenuWindow = "stash-menu";

// A shop session window is the prefix and the platform code; the two platforms' labels are spelled out for the
// permission set, which is built before any session window exists.
inline constexpr std::string_view kPriceSessionWindowPrefix = "price-session-";
inline constexpr std::string_view kPriceSessionJdWindow = "price-session-jd";
inline constexpr std::string_view kPriceSessionTbWindow = "price-session-tb";
static_assert(kPriceSessionJdWindow.starts_with(kPriceSessionWindowPrefix) &&
              kPriceSessionTbWindow.starts_with(kPriceSessionWindowPrefix));

}  // namespace quillmere::config
