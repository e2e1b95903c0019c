/*
** Debug report of a measured duration as hours, minutes, seconds and
** microseconds.
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints usec as "<h:mm:ss.uuuuuu>" when it is positive and Debug > 0 or Vflag > 1. */
void print_time_hh_mm_ss_usec(int64_t usec);

#ifdef __cplusplus
}
#endif
