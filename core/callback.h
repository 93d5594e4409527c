// Callback slots: the pair of user pointer and function through which an
// asynchronous operation reports completion. The pair is replaced atomically,
// so a completing thread never calls a function with another function's user
// pointer.
#pragma once

#include <cstdint>

struct CriticalSection;

// User may be any address. Whether the slot holds a reference on the user
// object is recorded beside the slot, not in these words.
struct alignas(16) CallbackSlot {
  uintptr_t User;
  void *Function;
};

// A slot set and cleared from several threads, with its own lock created on
// first use.
struct CallbackSlotLocked {
  CallbackSlot Slot;
  CriticalSection *Lock;
};

// Installs the pair; with add_reference takes a reference on the user object
// (a counted object) and records that the slot holds it. A reference held
// for the previous user is not released here.
bool Callback_Set(CallbackSlot *slot, bool add_reference, void *user, void *function);
// Reads the pair; either out pointer may be NULL.
// True when a function is set.
bool Callback_Get(CallbackSlot *slot, void **user, void **function);
// Clears the pair, releasing the user reference the slot holds.
bool Callback_Clear(CallbackSlot *slot);
// A NULL function clears the slot keeping its lock; otherwise sets the pair
// under the slot's lock without taking a reference.
bool Callback_SetLocked(CallbackSlotLocked *slot, void *user, void *function);
// Clears the pair under the lock; without keep_lock deletes the lock after.
bool Callback_ClearLocked(CallbackSlotLocked *slot, bool keep_lock);
