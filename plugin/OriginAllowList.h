#pragma once

#include <set>
#include <string>

// The pages that may read the token's serial number (a device identifier that would
// otherwise follow the user from site to site): the origins listed in the setting
// [plugin] allowed_origins, separated by spaces or commas. An empty list allows no
// page; an origin matches only when it is written exactly so ("https://bank.example",
// "https://bank.example:8443").
class OriginAllowList {
 public:
  // Reads the list from the settings file; a missing setting prints one line on
  // standard error and allows nothing.
  static OriginAllowList FromSettings(const char* settingsPath);
  static OriginAllowList FromText(const std::string& text);

  bool Allows(const std::string& origin) const;

 private:
  std::set<std::string> origins_;
};
