/*
** The test whether a save-set record is a deduplicated backup (its
** "*De-duplication" attribute is "Yes").
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

/* 1 when ss (may be null: 0) is a deduplicated save set. */
int is_dedupss(const ss_t *ss);
