// The processor's double-word compare-exchange for callback slots: a pair of
// 64-bit words replaced or read in one step where the processor offers it.
#pragma once

#include <cstdint>

// Whether the 16-byte compare-exchange is used. Determined once before main.
bool Callback_HasPairExchange();
// Switches the 16-byte path off (or back on where the processor has it), so
// that both algorithms can be exercised. Returns the previous setting.
bool Callback_SetPairExchange(bool enabled);

// Compares the 16-byte-aligned pair with expected[0..1] and, when equal,
// stores desired[0..1]; otherwise copies the pair found into expected. True
// when the pair was stored. Only valid where Callback_HasPairExchange().
bool Callback_ExchangePair(volatile uint64_t *pair, uint64_t expected[2], const uint64_t desired[2]);
// Reads the 16-byte-aligned pair in one step. Only valid where
// Callback_HasPairExchange().
void Callback_ReadPair(volatile uint64_t *pair, uint64_t value[2]);
