/*
** Process-wide settings of the save stream that the per-thread client state
** reads when it creates a thread's block.
*/
#pragma once

#include <stdint.h>

/* Default of Bxr_read_size, bytes. */
#define BXR_READ_SIZE_DEFAULT 65536

/*
** The process read size of the save stream's file reader: each new thread
** block starts its own read size from it; the save-list driver's
** BXR_READ_SIZE handling replaces it. Not locked (set before threads save).
*/
extern uint32_t Bxr_read_size;

/* Default of Mark_interval, bytes. */
#define MARK_INTERVAL_DEFAULT 524288

/*
** Bytes of save stream between two media marks; an immediate save raises it
** to its slot size. Not locked (set before threads save).
*/
extern uint32_t Mark_interval;

/*
** Header bytes of an immediate-mode chunk (0: immediate mode is not in this
** library); the immediate save sets it from the chunk file it maps.
*/
extern uint32_t Bxr_ichunk_headersz;
