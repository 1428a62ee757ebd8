// Helpers shared by the event feed tests: the check of the feed file's name.
#pragma once

#include <cstddef>
#include <string_view>

namespace varn::testing {

// The feed file's stem: 11 or more lower-case hex digits, "-", 4 of them.
inline bool is_stem_form(std::string_view stem) {
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos || dash < 11 || stem.size() != dash + 5) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (i == dash) continue;
    const char c = stem[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace varn::testing
