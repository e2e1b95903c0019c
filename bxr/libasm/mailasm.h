/*
** The module "mailasm": mailbox files saved and recovered while the mail
** lock file (the mailbox's name with ".lock" appended) is held, so that a
** mail program does not write into a mailbox half-read or half-written.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

#include <stddef.h>

struct asm_rcv_ctx;
struct sfhead;

/* Attempts to create the lock file, and the seconds waited after each that finds it there. */
#define MAIL_LOCK_TRIES 12
#define MAIL_LOCK_WAIT 5

/* The wait between two attempts (seconds); snooze unless a test set another (null: snooze again). */
void mail_lock_set_wait(void (*wait)(unsigned int seconds));

/*
** Takes the mail lock of path: creates path + ".lock" (its name put into
** lockname, size bytes) exclusively with mode 0400, up to MAIL_LOCK_TRIES
** times while it is already there, waiting MAIL_LOCK_WAIT seconds after each
** such attempt; *waited tells whether any attempt found it there. The lock's
** descriptor, or -1 (not taken: it stayed, it cannot be made there, or the
** name does not fit in lockname).
*/
int mail_lock(const char *path, char *lockname, size_t size, int *waited);
/* Releases a lock mail_lock took (fd -1: nothing). */
void mail_unlock(int fd, const char *lockname);
/*
** The save routine: a regular file is saved by asm_save_file under its mail
** lock, its status read again when the lock had to be waited for; without
** the lock after every attempt it is saved all the same. Other files go to
** asm_save_file. 3, 4 or 5.
*/
int mailasm_save(asm_sv *sv, uca *u, void *st);
/* The recover routine: default_recover, for a regular file under its mail lock. */
int mailasm_recover(struct asm_rcv_ctx *c, struct sfhead *h, uca *u);
