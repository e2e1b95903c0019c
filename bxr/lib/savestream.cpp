/*
** Process-wide settings of the save stream.
*/
#include "bxr/lib/savestream.h"

uint32_t Bxr_read_size = BXR_READ_SIZE_DEFAULT;
uint32_t Mark_interval = MARK_INTERVAL_DEFAULT;
uint32_t Bxr_ichunk_headersz = 0;
