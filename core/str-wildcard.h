// The '*' matcher shared by the narrow and wide string modules.
#pragma once

namespace string_internal {

// Iterative form of the recursive definition: on a mismatch the pattern goes
// back to just after the last '*' and that star takes one more character.
// Same answers as trying every later position, without the exponential cost
// of patterns with many stars.
template <typename Char, typename Same>
bool MatchWildcard(const Char *text, const Char *pattern, Char terminator, Same same) {
  auto at_end = [terminator](const Char *p) {
    return *p == 0 || (terminator != 0 && *p == terminator);
  };
  const Char *t = text;
  const Char *p = pattern;
  const Char *star_pattern = nullptr;
  const Char *star_text = nullptr;
  while (*t != 0) {
    if (!at_end(p) && *p == '*') {
      while (!at_end(p) && *p == '*') p++;
      if (at_end(p)) return true; // a trailing '*' takes the rest at once
      star_pattern = p;
      star_text = t;
      continue;
    }
    if (!at_end(p) && same(*t, *p)) {
      t++;
      p++;
      continue;
    }
    if (star_pattern == nullptr) return false;
    p = star_pattern;
    t = ++star_text;
  }
  while (!at_end(p) && *p == '*') p++;
  return at_end(p);
}

} // namespace string_internal
