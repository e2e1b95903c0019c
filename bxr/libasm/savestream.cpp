/*
** Process-wide settings of the save stream.
*/
#include "bxr/libasm/savestream.h"

uint32_t Bxr_read_size = BXR_READ_SIZE_DEFAULT;
uint32_t Mark_interval = MARK_INTERVAL_DEFAULT;
