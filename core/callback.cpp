// Callback slots: the pair of user word and function word, replaced and read
// as a whole so that a completion never pairs one function with another's
// user pointer.
#include "core/callback.h"

#include <atomic>
#include <mutex>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/callback.h"
#include "core/linux/critsection.h"

static const char kModule[] = "core/callback";

namespace {

constexpr uintptr_t kReferenceMark = 1;

volatile uint64_t *PairOf(CallbackSlot *slot) {
  return reinterpret_cast<volatile uint64_t *>(slot);
}

// The two words by address: a slot may sit on an 8-byte boundary only, where
// the 16-byte-aligned record type must not be used for member access.
uintptr_t *WordsOf(CallbackSlot *slot) {
  return reinterpret_cast<uintptr_t *>(slot);
}

// The locks of the word-by-word path, shared by slots through their address.
std::mutex g_stripes[64];

std::mutex &StripeOf(const CallbackSlot *slot) {
  return g_stripes[(reinterpret_cast<uintptr_t>(slot) >> 3) % 64];
}

// The 16-byte instruction needs a 16-byte-aligned pair; a slot placed only
// 8-aligned takes the word-by-word path.
bool UsesPairExchange(const CallbackSlot *slot) {
  return (reinterpret_cast<uintptr_t>(slot) & 15) == 0 && Callback_HasPairExchange();
}

// Installs the pair and returns the user word it replaced.
uintptr_t ReplacePair(CallbackSlot *slot, uintptr_t user, uintptr_t function) {
  if (UsesPairExchange(slot)) {
    uint64_t expected[2];
    Callback_ReadPair(PairOf(slot), expected);
    const uint64_t desired[2] = {(uint64_t)user, (uint64_t)function};
    while (!Callback_ExchangePair(PairOf(slot), expected, desired)) {
    }
    return (uintptr_t)expected[0];
  }
  // Without the 16-byte instruction two separate words cannot be replaced or
  // read as one: a reader could take the user of one pair and the function
  // of the next. A small lock per slot address keeps each pair whole.
  std::lock_guard<std::mutex> guard(StripeOf(slot));
  uintptr_t *words = WordsOf(slot);
  uintptr_t previous = words[0];
  std::atomic_ref<uintptr_t>(words[1]).store(0);
  std::atomic_ref<uintptr_t>(words[0]).store(user);
  std::atomic_ref<uintptr_t>(words[1]).store(function);
  return previous;
}

} // namespace

bool Callback_Set(CallbackSlot *callback_pointers, bool add_reference, void *user_ptr,
                  void *function) {
  KVT_CHECK_POINTER(callback_pointers);
  KVT_ASSERT((reinterpret_cast<intptr_t>(callback_pointers) & (sizeof(void *) - 1)) == 0,
             "Unaligned value");
  KVT_ASSERT((reinterpret_cast<intptr_t>(user_ptr) & 1) == 0, "Unaligned user pointer");
  uintptr_t user = reinterpret_cast<uintptr_t>(user_ptr);
  if (add_reference && user_ptr != nullptr) {
    Class_AddRef(user_ptr);
    user |= kReferenceMark;
  }
  ReplacePair(callback_pointers, user, reinterpret_cast<uintptr_t>(function));
  return true;
}

bool Callback_Get(CallbackSlot *slot, void **user, void **function) {
  KVT_CHECK_POINTER(slot);
  uintptr_t user_word;
  uintptr_t function_word;
  if (UsesPairExchange(slot)) {
    uint64_t pair[2];
    Callback_ReadPair(PairOf(slot), pair);
    user_word = (uintptr_t)pair[0];
    function_word = (uintptr_t)pair[1];
  } else {
    std::lock_guard<std::mutex> guard(StripeOf(slot));
    function_word = std::atomic_ref<uintptr_t>(WordsOf(slot)[1]).load();
    user_word = std::atomic_ref<uintptr_t>(WordsOf(slot)[0]).load();
  }
  if (user != nullptr) *user = reinterpret_cast<void *>(user_word & ~kReferenceMark);
  if (function != nullptr) *function = reinterpret_cast<void *>(function_word);
  return function_word != 0;
}

bool Callback_Clear(CallbackSlot *slot) {
  KVT_CHECK_POINTER(slot);
  uintptr_t previous = ReplacePair(slot, 0, 0);
  if (previous & kReferenceMark) {
    void *object = reinterpret_cast<void *>(previous & ~kReferenceMark);
    Class_Release(&object);
  }
  return true;
}

bool Callback_SetLocked(CallbackSlotLocked *slot, void *user, void *function) {
  KVT_CHECK_POINTER(slot);
  if (function == nullptr) return Callback_ClearLocked(slot, true);
  std::atomic_ref<CriticalSection *> lock_ref(slot->Lock);
  CriticalSection *lock = lock_ref.load();
  if (lock == nullptr) {
    // Two first users may race: one section wins, the other is dropped.
    CriticalSection *created = CriticalSection_Create(kModule, __LINE__);
    if (lock_ref.compare_exchange_strong(lock, created)) {
      lock = created;
    } else {
      CriticalSection_Delete(&created);
    }
  }
  CriticalSection_Enter(lock, kModule, __LINE__);
  Callback_Set(&slot->Slot, false, user, function);
  CriticalSection_Leave(lock, kModule, __LINE__);
  return true;
}

bool Callback_ClearLocked(CallbackSlotLocked *slot, bool keep_lock) {
  KVT_CHECK_POINTER(slot);
  std::atomic_ref<CriticalSection *> lock_ref(slot->Lock);
  CriticalSection *lock = lock_ref.load();
  if (lock == nullptr) return true;
  CriticalSection_Enter(lock, kModule, __LINE__);
  Callback_Clear(&slot->Slot);
  CriticalSection_Leave(lock, kModule, __LINE__);
  if (!keep_lock && lock_ref.compare_exchange_strong(lock, nullptr)) CriticalSection_Delete(&lock);
  return true;
}
