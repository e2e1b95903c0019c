/*
** Remote form of paths: whether a path lies on a file system mounted from
** another host, and under which host and remote path its data lives.
*/
#pragma once

/*
** 1 when *path lies on a remote mount: *path is replaced by a new text of
** the remote path (the old one is not freed) and *host (may be null) gets a
** new text of the host's canonical name from the name cache (null when it is
** not cached); the caller frees both. 0 otherwise, nothing changed. A
** verbosity of 1 prints where the path lies; above 1 also the remote path.
*/
int bxr_rpath(char **path, char **host, int verbosity);

/* Does nothing on this platform. */
void cifs_disconnect(const char *share);
/* Returns 0 at once on this platform. */
int cifs_connect(const char *share);
