// Byte meters: counts of the bytes that move through files, sockets and HTTP
// transfers, their rates per second, and optional rate limits enforced with a
// token budget. Meters form trees: a meter linked under a parent counts every
// byte into the parent too, and a limit on any ancestor applies to every
// meter below it. One process-wide root sits at the top; its tree's rates and
// budgets advance once a second through Meter_Tick on the main thread.
//
// A MeterRW pairs a read (received) meter with a write (sent) meter; every
// I/O object carries one.
//
// One process-wide reader/writer lock guards every tree and every budget
// operation; totals and windows are atomic counters.
#pragma once

#include <cstdint>

constexpr uint32_t METER_CLASS_ID = 0x03daa48f;
constexpr uint32_t METERRW_CLASS_ID = 0x1fc9f960;

// Limits below this (and at least 0) are raised to it; negative means none.
enum : int32_t { METER_MIN_LIMIT = 1024 };

struct Meter;
struct MeterRW;

// ---- Module ----------------------------------------------------------------------

void Meter_Init();
void Meter_Uninit();
bool Meter_IsInitialized();
// The root meter (no reference taken); aborts before Meter_Init.
Meter *Meter_GetRoot();
// Advances the rates (every second) and refills the budgets (every second) of
// the root's tree.
void Meter_Tick();
// Meter_Tick as if the monotonic clock read now (seconds).
void Meter_TickAt(double now);

// ---- Meter -----------------------------------------------------------------------

Meter *Meter_Create();
// Clears *meter; true when this call destroyed it. Destruction detaches the
// children and unlinks the meter from its parent.
bool Meter_Release(Meter **meter);
Meter *Meter_AddRef(Meter *meter);
// Appends the meter as the last child of parent (NULL only detaches).
bool Meter_SetParent(Meter *meter, Meter *parent);
Meter *Meter_GetParent(Meter *meter);
// Asks to move up to *bytes bytes now; *bytes becomes the grant. True when
// something may move. Without a limit in the chain, the request is granted
// in full.
bool Meter_Request(Meter *meter, int32_t *bytes);
// Tells how many bytes actually moved: a grant not used is given back and the
// bytes are counted into the meter and every ancestor.
bool Meter_Report(Meter *meter, int64_t bytes);
// Bytes per second; 0..1023 become 1024, negative removes the limit.
bool Meter_SetLimit(Meter *meter, int32_t bytes_per_second);
// Zeroes totals, rates and peaks and removes the limits of the meter and all
// its descendants.
bool Meter_Reset(Meter *meter);
// As Meter_Reset, keeping the limits.
bool Meter_ResetCounters(Meter *meter);
// Recomputes this meter's rate from its current window (which goes on).
bool Meter_UpdateRate(Meter *meter);
bool Meter_GetRate(Meter *meter, int64_t *rate);
bool Meter_GetPeakRate(Meter *meter, int64_t *peak);
// The effective limit: the smallest positive limit from the top of the tree
// down to the meter, -1 when there is none.
bool Meter_GetLimit(Meter *meter, int32_t *limit);
bool Meter_GetTotal(Meter *meter, int64_t *total);
// The meter's own budget and recorded grant (for checks and diagnostics).
int32_t Meter_GetBudget(Meter *meter);
int32_t Meter_GetGrant(Meter *meter);
int32_t Meter_GetChildCount(Meter *meter);

// ---- MeterRW ---------------------------------------------------------------------

MeterRW *MeterRW_Create();
// Destruction detaches both meters from their parents, then releases them.
bool MeterRW_Release(MeterRW **rw);
MeterRW *MeterRW_AddRef(MeterRW *rw);
Meter *MeterRW_GetReadMeter(MeterRW *rw);
Meter *MeterRW_GetWriteMeter(MeterRW *rw);
// Links read under the parent's read and write under the parent's write;
// NULL detaches both.
bool MeterRW_SetParent(MeterRW *rw, MeterRW *parent);
bool MeterRW_SetReadParent(MeterRW *rw, Meter *parent);
bool MeterRW_SetWriteParent(MeterRW *rw, Meter *parent);
bool MeterRW_RequestRead(MeterRW *rw, int32_t *bytes);
bool MeterRW_RequestWrite(MeterRW *rw, int32_t *bytes);
bool MeterRW_ReportRead(MeterRW *rw, int64_t bytes);
bool MeterRW_ReportWrite(MeterRW *rw, int64_t bytes);
bool MeterRW_SetLimit(MeterRW *rw, int32_t read_limit, int32_t write_limit);
// Either out pointer may be NULL.
bool MeterRW_GetRate(MeterRW *rw, int64_t *read, int64_t *write);
bool MeterRW_GetPeakRate(MeterRW *rw, int64_t *read, int64_t *write);
bool MeterRW_GetTotal(MeterRW *rw, int64_t *read, int64_t *write);
bool MeterRW_GetLimit(MeterRW *rw, int32_t *read, int32_t *write);
bool MeterRW_Reset(MeterRW *rw);
bool MeterRW_ResetCounters(MeterRW *rw);
bool MeterRW_UpdateRate(MeterRW *rw);
