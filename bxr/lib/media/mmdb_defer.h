/*
** Deferred deletion of save sets: ids queued by the whole process and
** deleted from the media database in batches of at least
** DEFER_DELETE_BATCH, or all at once on a flush.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

#define DEFER_DELETE_BATCH 500     /* queued ids that make a batch call */
#define DEFER_DELETE_RETRY_S 120   /* wait before a flush's one repetition */

/*
** With ss: queues its ss_ssid for deletion (a deduplicated save set is
** deleted at once), then deletes the queue when it holds DEFER_DELETE_BATCH
** ids or more. Without ss (null): a flush, deleting whatever is queued. A
** failed batch keeps the queue for a later call; failures are printed.
*/
void defer_delete_ss(ss_t *ss);
/* Creates the queue's lock (three attempts) and registers defer_delete_fini at exit. */
void defer_delete_init(void);
/* Destroys the queue's lock. */
void defer_delete_fini(void);
/* The number of queued ids. */
int defer_delete_count(void);
/* The wait before a flush's repetition (null: the real one); tests replace it. */
void defer_delete_set_wait(void (*wait)(unsigned int seconds));
