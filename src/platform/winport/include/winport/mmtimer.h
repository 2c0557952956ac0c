// Multimedia timers: one timer thread per process runs every callback, one at a time.
#pragma once
#include "winport/types.h"

typedef UINT MMRESULT;
typedef void(CALLBACK* LPTIMECALLBACK)(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2);

#define TIME_ONESHOT 0x0000
#define TIME_PERIODIC 0x0001
#define TIME_CALLBACK_FUNCTION 0x0000
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
#define MMSYSERR_INVALPARAM 11

// A timer that calls `callback` after `delay_ms`, then every `delay_ms` when TIME_PERIODIC is set.
// Returns its id (from 1), or 0 when `callback` is null. The resolution is accepted, not applied.
WINPORT_EXTERN_C WINPORT_API MMRESULT timeSetEvent(UINT delay_ms, UINT resolution_ms, LPTIMECALLBACK callback,
                                                   DWORD_PTR user, UINT flags);
// Ends a timer. When its callback is running on the timer thread, waits until it has returned
// (unless called on the timer thread itself). TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an
// unknown id.
WINPORT_EXTERN_C WINPORT_API MMRESULT timeKillEvent(UINT id);
// Accepted and counted; TIMERR_NOCANDO for a period of 0.
WINPORT_EXTERN_C WINPORT_API MMRESULT timeBeginPeriod(UINT period_ms);
WINPORT_EXTERN_C WINPORT_API MMRESULT timeEndPeriod(UINT period_ms);
// Milliseconds since the system started.
WINPORT_EXTERN_C WINPORT_API DWORD timeGetTime(void);
