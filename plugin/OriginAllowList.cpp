/*
 * Splits a text setting into a set of origins and answers whether a given origin is among them.
 */
#include "OriginAllowList.h"

#include <cstdio>

#include "platform/Settings.h"

OriginAllowList OriginAllowList::FromSettings(const char* settingsPath) {
  Settings settings;
  settings.Load(settingsPath);
  const auto text = settings.Get("plugin", "allowed_origins");
  if (!text) {
    std::fprintf(stderr, "talmor: setting [plugin] allowed_origins is missing in %s\n", settingsPath);
    return {};
  }
  return FromText(*text);
}

OriginAllowList OriginAllowList::FromText(const std::string& text) {
  OriginAllowList list;
  std::string item;
  // The added space ends the last item: without it, "a,b" would store only a.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      // Separators in a row leave item empty, and nothing is stored for them.
      if (!item.empty()) list.origins_.insert(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return list;
}

bool OriginAllowList::Allows(const std::string& origin) const {
  return !origin.empty() && origins_.count(origin) != 0;
}
