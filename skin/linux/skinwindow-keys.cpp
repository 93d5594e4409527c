// GDK keyvals as the virtual keys engines take (see skin/linux/skinwindow-gtk.h).
#include <gdk/gdk.h>

#include <cstdint>

#include "skin/linux/skinwindow-gtk.h"

namespace {

// Turns GDK keyvals into the two things an engine wants from a key press: a virtual key and a
// typed character. The two lookups are independent and keep no state. The virtual key is found by
// range for letters, digits, keypad digits and function keys, and otherwise in a constant table.
// The character depends on the modifiers first and on GDK's Unicode mapping last. Both return 0
// when the keyval has no answer.
struct KeyEntry {
  uint32_t keyval;
  int32_t virtual_key;
  // The right Shift is listed as false, so both Shift keys give the same result, while the right
  // Control and Alt can be told from the left ones by this flag.
  bool extended; // the keys of the extended block and the right-hand modifiers
};

// Letters and digits are handled by range below.
const KeyEntry kKeys[] = {
    {GDK_KEY_BackSpace, 0x08, false},   {GDK_KEY_Tab, 0x09, false},
    {GDK_KEY_ISO_Left_Tab, 0x09, false}, {GDK_KEY_Clear, 0x0C, false},
    {GDK_KEY_Return, 0x0D, false},      {GDK_KEY_KP_Enter, 0x0D, true},
    {GDK_KEY_Shift_L, 0x10, false},     {GDK_KEY_Shift_R, 0x10, false},
    {GDK_KEY_Control_L, 0x11, false},   {GDK_KEY_Control_R, 0x11, true},
    {GDK_KEY_Alt_L, 0x12, false},       {GDK_KEY_Alt_R, 0x12, true},
    {GDK_KEY_ISO_Level3_Shift, 0x12, true},
    {GDK_KEY_Pause, 0x13, false},       {GDK_KEY_Caps_Lock, 0x14, false},
    {GDK_KEY_Escape, 0x1B, false},      {GDK_KEY_space, 0x20, false},
    {GDK_KEY_Page_Up, 0x21, true},      {GDK_KEY_Page_Down, 0x22, true},
    {GDK_KEY_End, 0x23, true},          {GDK_KEY_Home, 0x24, true},
    {GDK_KEY_Left, 0x25, true},         {GDK_KEY_Up, 0x26, true},
    {GDK_KEY_Right, 0x27, true},        {GDK_KEY_Down, 0x28, true},
    {GDK_KEY_Print, 0x2C, true},        {GDK_KEY_Insert, 0x2D, true},
    {GDK_KEY_Delete, 0x2E, true},       {GDK_KEY_Help, 0x2F, false},
    {GDK_KEY_Super_L, 0x5B, true},      {GDK_KEY_Super_R, 0x5C, true},
    {GDK_KEY_Menu, 0x5D, true},
    // The keypad without Num Lock keeps the keys' own codes, not extended.
    {GDK_KEY_KP_Home, 0x24, false},     {GDK_KEY_KP_Up, 0x26, false},
    {GDK_KEY_KP_Page_Up, 0x21, false},  {GDK_KEY_KP_Left, 0x25, false},
    {GDK_KEY_KP_Begin, 0x0C, false},    {GDK_KEY_KP_Right, 0x27, false},
    {GDK_KEY_KP_End, 0x23, false},      {GDK_KEY_KP_Down, 0x28, false},
    {GDK_KEY_KP_Page_Down, 0x22, false}, {GDK_KEY_KP_Insert, 0x2D, false},
    {GDK_KEY_KP_Delete, 0x2E, false},
    {GDK_KEY_KP_Multiply, 0x6A, false}, {GDK_KEY_KP_Add, 0x6B, false},
    {GDK_KEY_KP_Separator, 0x6C, false}, {GDK_KEY_KP_Subtract, 0x6D, false},
    {GDK_KEY_KP_Decimal, 0x6E, false},  {GDK_KEY_KP_Divide, 0x6F, true},
    {GDK_KEY_Num_Lock, 0x90, true},     {GDK_KEY_Scroll_Lock, 0x91, false},
    {GDK_KEY_semicolon, 0xBA, false},   {GDK_KEY_colon, 0xBA, false},
    {GDK_KEY_equal, 0xBB, false},       {GDK_KEY_plus, 0xBB, false},
    {GDK_KEY_comma, 0xBC, false},       {GDK_KEY_less, 0xBC, false},
    {GDK_KEY_minus, 0xBD, false},       {GDK_KEY_underscore, 0xBD, false},
    {GDK_KEY_period, 0xBE, false},      {GDK_KEY_greater, 0xBE, false},
    {GDK_KEY_slash, 0xBF, false},       {GDK_KEY_question, 0xBF, false},
    {GDK_KEY_grave, 0xC0, false},       {GDK_KEY_asciitilde, 0xC0, false},
    {GDK_KEY_bracketleft, 0xDB, false}, {GDK_KEY_braceleft, 0xDB, false},
    {GDK_KEY_backslash, 0xDC, false},   {GDK_KEY_bar, 0xDC, false},
    {GDK_KEY_bracketright, 0xDD, false}, {GDK_KEY_braceright, 0xDD, false},
    {GDK_KEY_apostrophe, 0xDE, false},  {GDK_KEY_quotedbl, 0xDE, false},
    // Shifted digits keep their digit's key.
    {GDK_KEY_parenright, '0', false},   {GDK_KEY_exclam, '1', false},
    {GDK_KEY_at, '2', false},           {GDK_KEY_numbersign, '3', false},
    {GDK_KEY_dollar, '4', false},       {GDK_KEY_percent, '5', false},
    {GDK_KEY_asciicircum, '6', false},  {GDK_KEY_ampersand, '7', false},
    {GDK_KEY_asterisk, '8', false},     {GDK_KEY_parenleft, '9', false},
};

} // namespace

// The flag is written before the first return, so the caller gets a defined value for range hits
// and unknown keyvals too. The pointer may be null.
int32_t SkinWindowGtk_VirtualKey(uint32_t keyval, bool *extended) {
  bool ignored = false;
  bool *out = extended != nullptr ? extended : &ignored;
  *out = false;
  // Both cases of a letter give the capital's code: 'a' is 0x61, less 0x20 is 0x41, the same as
  // 'A'.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<int32_t>(keyval - 0x20);
  if ((keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) || (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9))
    return static_cast<int32_t>(keyval);
  // Keypad digits keep codes apart from the top row: keypad 5 gives 0x65, the top row's 5 gives
  // 0x35.
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
    return static_cast<int32_t>(0x60 + keyval - GDK_KEY_KP_0);
  // The function keyvals are consecutive, so F5 gives 0x70 + 4 = 0x74 and F24 gives 0x87.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24)
    return static_cast<int32_t>(0x70 + keyval - GDK_KEY_F1);
  // Only the keyval is known here, not the physical key. The table pairs symbols as a US keyboard
  // does, so a slash gives 0xBF wherever the user's layout puts it.
  for (const KeyEntry &entry : kKeys) {
    if (entry.keyval != keyval) continue;
    *out = entry.extended;
    return entry.virtual_key;
  }
  return 0;
}

// Shift needs no parameter because the keyval already reflects it. Alt is tested before Ctrl, so
// the two held together type nothing.
int32_t SkinWindowGtk_KeyCharacter(uint32_t keyval, bool ctrl, bool alt) {
  if (alt) return 0;
  if (ctrl) {
    // Ctrl+C gives 3 in either case: 0x63 - 0x60 here, 0x43 - 0x40 for the capital below.
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<int32_t>(keyval - 0x60);
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return static_cast<int32_t>(keyval - 0x40);
    // This return comes before the switch, so Ctrl with Return, Tab or BackSpace gives no
    // character.
    return 0;
  }
  // These keys type control codes, which the 0x20 limit at the end would drop, so they are
  // answered first.
  switch (keyval) {
  case GDK_KEY_BackSpace: return 0x08;
  case GDK_KEY_Tab: return 0x09;
  case GDK_KEY_Return:
  case GDK_KEY_KP_Enter: return 0x0D;
  case GDK_KEY_Escape: return 0x1B;
  default: break;
  }
  const uint32_t unicode = gdk_keyval_to_unicode(keyval);
  // GDK returns 0 for keys without a character, and the lower limit covers that as well. The
  // result is a whole code point and can exceed 0xFFFF.
  return unicode >= 0x20 && unicode != 0x7F ? static_cast<int32_t>(unicode) : 0;
}
