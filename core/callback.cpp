// Callback slots: the pair of user word and function word, replaced and read
// as a whole so that a completion never pairs one function with another's
// user pointer.
#include "core/callback.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/callback.h"
#include "core/linux/critsection.h"

static const char kModule[] = "core/callback";

namespace {

volatile uint64_t *PairOf(CallbackSlot *slot) {
  return reinterpret_cast<volatile uint64_t *>(slot);
}

// The two words by address: a slot may sit on an 8-byte boundary only, where
// the 16-byte-aligned record type must not be used for member access.
uintptr_t *WordsOf(CallbackSlot *slot) {
  return reinterpret_cast<uintptr_t *>(slot);
}

// Writers of a slot, and readers on the word-by-word path, serialise on a
// lock chosen by the slot's address. Whether a slot holds a reference on its
// user is kept here too, beside the slot rather than in a bit of the user
// word: a user pointer may be any address, odd ones included.
struct Stripe {
  std::mutex lock;
  std::unordered_set<const CallbackSlot *> referenced;
};

// Made on first use and never destroyed, so that slots set or cleared from
// other static initialisers or destructors find it.
Stripe &StripeOf(const CallbackSlot *slot) {
  static Stripe *const stripes = new Stripe[64];
  return stripes[(reinterpret_cast<uintptr_t>(slot) >> 3) % 64];
}

// The 16-byte instruction needs a 16-byte-aligned pair; a slot placed only
// 8-aligned takes the word-by-word path.
bool UsesPairExchange(const CallbackSlot *slot) {
  return (reinterpret_cast<uintptr_t>(slot) & 15) == 0 && Callback_HasPairExchange();
}

struct Replaced {
  uintptr_t user;
  bool referenced; // the slot held a reference on that user
};

// Installs the pair, records whether the slot now holds a reference, and
// returns the user word it replaced with its reference state. The stripe
// lock keeps pair and reference state together when writers race.
Replaced ReplacePair(CallbackSlot *slot, uintptr_t user, uintptr_t function, bool referenced) {
  Stripe &stripe = StripeOf(slot);
  std::lock_guard<std::mutex> guard(stripe.lock);
  Replaced previous;
  if (UsesPairExchange(slot)) {
    // Readers take the pair lock-free, so it changes in one step.
    uint64_t expected[2];
    Callback_ReadPair(PairOf(slot), expected);
    const uint64_t desired[2] = {(uint64_t)user, (uint64_t)function};
    while (!Callback_ExchangePair(PairOf(slot), expected, desired)) {
    }
    previous.user = (uintptr_t)expected[0];
  } else {
    // Readers of this path take the same lock, which keeps each pair whole.
    uintptr_t *words = WordsOf(slot);
    previous.user = words[0];
    std::atomic_ref<uintptr_t>(words[1]).store(0);
    std::atomic_ref<uintptr_t>(words[0]).store(user);
    std::atomic_ref<uintptr_t>(words[1]).store(function);
  }
  // A record left by a slot that was freed while holding a reference counts
  // for nothing: every set rewrites it, and an empty user word releases none.
  previous.referenced = stripe.referenced.erase(slot) > 0 && previous.user != 0;
  if (referenced) stripe.referenced.insert(slot);
  return previous;
}

} // namespace

bool Callback_Set(CallbackSlot *callback_pointers, bool add_reference, void *user_ptr,
                  void *function) {
  KVT_CHECK_POINTER(callback_pointers);
  KVT_ASSERT((reinterpret_cast<intptr_t>(callback_pointers) & (sizeof(void *) - 1)) == 0,
             "Unaligned value");
  bool referenced = add_reference && user_ptr != nullptr;
  if (referenced) Class_AddRef(user_ptr);
  ReplacePair(callback_pointers, reinterpret_cast<uintptr_t>(user_ptr),
              reinterpret_cast<uintptr_t>(function), referenced);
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
    std::lock_guard<std::mutex> guard(StripeOf(slot).lock);
    function_word = std::atomic_ref<uintptr_t>(WordsOf(slot)[1]).load();
    user_word = std::atomic_ref<uintptr_t>(WordsOf(slot)[0]).load();
  }
  if (user != nullptr) *user = reinterpret_cast<void *>(user_word);
  if (function != nullptr) *function = reinterpret_cast<void *>(function_word);
  return function_word != 0;
}

bool Callback_Clear(CallbackSlot *slot) {
  KVT_CHECK_POINTER(slot);
  Replaced previous = ReplacePair(slot, 0, 0, false);
  // Released outside the lock: the object's release may clear other slots.
  if (previous.referenced) {
    void *object = reinterpret_cast<void *>(previous.user);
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
