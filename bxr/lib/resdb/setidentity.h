/*
** The identity decision of a program installed set-user-id and set-group-id:
** keep the privileged identity for members of the group that owns the
** program file, drop to the invoking user's identity for everyone else.
*/
#pragma once

/*
** Decides the identity at start-up. The program file is the one the kernel
** runs (/proc/self/exe); program (the path as started, may be null) and
** unused are not trusted for it. The privileged group is the file's group
** when the file is owned by user 0 with both special bits, else none. The
** effective group becomes the real one; when running set-user-id, the
** privileges are kept (set_privileged) when the real user's real or
** supplementary group ids, or those the group database gives that user,
** hold the privileged group's id; otherwise the process drops to the real
** user (set_nonprivileged). BXR_PRINT_SETIDENTITY in the environment traces
** each step to standard error.
*/
void setidentity(const char *program, const char *unused);
