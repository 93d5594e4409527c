// Random trees for the YAML round-trip tests: one unnamed item at the root
// (a mapping, a sequence or a scalar, empty collections included), nested
// mappings and sequences, and scalars of every kind the reader gives back
// (Null, Boolean, Float64, String) with texts full of YAML indicators, quotes,
// escapes, blanks at either end, line breaks and non-ASCII characters.
// Keys hold no backslash: there it names a path and only its last part is kept.
// A level may repeat a key unless unique keys are asked for (other readers
// keep only the last of them).
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "core/dictionary.h"

class YamlTreeGenerator {
public:
  explicit YamlTreeGenerator(uint32_t seed, bool unique_keys = false)
      : random_(seed), unique_keys_(unique_keys) {}

  // Empties root and fills it with one document.
  void Fill(Dictionary *root) {
    Dictionary_Clear(root);
    uint32_t shape = Pick(10);
    if (shape == 0) {
      Scalar(root, nullptr);
      return;
    }
    Dictionary *child = nullptr;
    if (shape < 4) Dictionary_AddList(root, nullptr, &child, nullptr);
    else Dictionary_AddDictionary(root, nullptr, &child, nullptr);
    if (!Chance(8)) Level(child, shape < 4, 0);
  }

private:
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool Chance(uint32_t n) { return Pick(n) == 0; }

  std::string Text(bool key) {
    static const char *const kWords[] = {
        "true", "False", "null", "NULL", "~", "yes", "off", "123", "-1.5e3", "0x1F", ".", "-",
        "--", "---", "...", "|", ">", "|-", "? a", "- a", "a: b", "a #b", "&x", "*x", "!t",
        "%d", "@a", "`a", "[a]", "{a: b}", "a, b", "'q'", "\"q\"", "C:/x", "http://h/p?q=1#f",
        "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "x\x01y", "tab\there",
        "two\nlines", "cr\r\nlf", " lead", "trail ", "  ", "#", ":", "a:", ":a", "<<", "="};
    static const char kChars[] = "ab Z9-:#[]{},&*!|>'\"%@`?.\t\n_/";
    std::string text;
    if (Chance(3)) {
      text = kWords[Pick(sizeof(kWords) / sizeof(kWords[0]))];
    } else {
      uint32_t n = (key ? 1 : 0) + Pick(8);
      for (uint32_t i = 0; i < n; i++) text += kChars[Pick(sizeof(kChars) - 1)];
    }
    if (Chance(6)) text += kWords[Pick(sizeof(kWords) / sizeof(kWords[0]))];
    if (!key) return text;
    std::string cleaned;
    for (char c : text)
      if (c != '\\') cleaned += c;
    return cleaned;
  }

  void Scalar(Dictionary *level, const char *key) {
    static const double kNumbers[] = {0, 1, -1, 0.25, -2.5, 1.5e20, 1.5e-7, 123456789, 3.125};
    switch (Pick(6)) {
      case 0: Dictionary_AddNull(level, key, nullptr); break;
      case 1: Dictionary_AddBoolean(level, key, Chance(2), nullptr); break;
      case 2:
        Dictionary_AddFloat64(level, key, kNumbers[Pick(sizeof(kNumbers) / sizeof(kNumbers[0]))],
                              nullptr);
        break;
      default: Dictionary_AddString(level, key, Text(false).c_str(), nullptr); break;
    }
  }

  void Level(Dictionary *level, bool list, int depth) {
    uint32_t n = 1 + Pick(4);
    for (uint32_t i = 0; i < n; i++) {
      std::string key = list ? std::string() : Text(true);
      if (!list && unique_keys_) {
        // The key as the level stores it: without a leading hash prefix.
        const char *stored = key[0] == '#' || key[0] == '.' ? key.c_str() + 1 : key.c_str();
        if (Dictionary_HasKey(level, stored)) continue;
      }
      const char *name = list ? nullptr : key.c_str();
      uint32_t choice = depth >= 5 ? 9 : Pick(10);
      Dictionary *child = nullptr;
      if (choice < 2) {
        Dictionary_AddList(level, name, &child, nullptr);
        if (!Chance(5)) Level(child, true, depth + 1);
      } else if (choice < 4) {
        Dictionary_AddDictionary(level, name, &child, nullptr);
        if (!Chance(5)) Level(child, false, depth + 1);
      } else {
        Scalar(level, name);
      }
    }
  }

  std::mt19937 random_;
  bool unique_keys_;
};
