/*
** Follows symbolic links in place: the snapshot and save routines turn a
** path given by a user into the object it finally names before they look
** it up in the mount table.
*/
#pragma once

#include <stddef.h>

/*
** Replaces the text in path (a buffer of size bytes) by the target of each
** symbolic link it names, at most 20 links: an absolute target replaces the
** whole path, a relative one its last component. 1 when path now names no
** symbolic link; 0 when a step cannot be taken (lstat or readlink failed,
** errno ENAMETOOLONG when the next path would not fit, which leaves path as
** it was, or ELOOP after 20 links).
*/
int resolveSymlink(char *path, size_t size);
