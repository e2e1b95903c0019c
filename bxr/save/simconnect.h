/*
** The files through which the processes that save one client's paths from
** snapshots share those paths for their simulated connecting directories: a
** guard file whose shared locks count the processes still saving, and a data
** file of translated save paths, one a line, appended under an exclusive lock.
*/
#pragma once

#include "bxr/libasm/asmsv.h"
#include "bxr/save/savelist.h"

/*
** Waits until fd holds a record lock on its first byte (exclusive: a write
** lock, else a read lock), trying again every second while the lock is
** refused with EAGAIN. 0, kp_lockfile's result after any other refusal, -1
** for fd -1.
*/
int sim_lock_file(int fd, int exclusive);

/*
** Opens or creates "<tmp>/<client>-save_cdir_guard.lck" (0644) and takes a
** shared lock on it, held until simulated_conndir_cleanup. The descriptor, or
** -1 after a message.
*/
int simulated_conndir_lock_guard_file(const char *client);

/*
** Appends every path of every node of lists, translated and one a line, to
** "<tmp>/<client>-save_cdir_ents.dat" (0644) under an exclusive lock, syncs it
** and remembers its path for this process. 0, -1 after a failed open or
** write (the other paths are still written), or the lock's result.
*/
int simulated_conndir_update(const char *client, savelist_node *lists);

/*
** Releases guard_fd's shared lock; when no other process holds the guard
** (one exclusive attempt is granted), removes the remembered data file and
** the guard. Closes guard_fd and forgets the data file in every case.
*/
void simulated_conndir_cleanup(int guard_fd, const char *client);

/*
** Writes the simulated connecting directories of path (a translated save
** path) onto the stream of sv's save context, through sv's save routine:
** every folder above path and above each path of the data file this
** process appended to (read under its exclusive lock), one record per
** folder, each entry list holding the children on the way down (file id 2)
** merged with the folder's entries in its previous save record. A folder
** met more than once is written once with all its children. Without a data
** file only path's folders are written. sv's path, entry list and pointers
** come back as they were. 1 when the records were written, 0 when memory
** ran out or a record could not be written.
*/
int open_conn_dir_data_file(const char *path, asm_sv *sv);

/*
** Records the folder of sv's current path (the thread's path buffer) with
** sv's entry list, which it takes, among the folders to write: a folder
** already recorded gets the new entries merged into its own. 3, or 5 when
** the attributes of a new folder cannot be allocated, else the attribute
** fetch's result (the folder is then dropped).
*/
int add_conn_dir_node(asm_sv *sv);
