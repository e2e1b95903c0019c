/*
** The data path of a direct save session: the flush of the thread's save
** stream towards the media daemon, through the stream's chunk routine.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

/*
** Flushes the calling thread's save stream (control request 6). Null on
** success; otherwise sc_error is set and message 71484 is returned
** (err_free).
*/
errinfo *bxr_mm_xdr_flush(void);
