/*
** Text operations on paths (canonical form, parent, last component, depth,
** trailing separators) for host and Windows forms, UNC names, absolute
** symlink-free paths, the installation folders, the program's own folder,
** and the folder that collects a program's core dumps.
*/
#pragma once

#include <stddef.h>

#define KP_UNC_SHARE 1 /* UNC object kinds of get_unc_obj_type */
#define KP_UNC_PIPE 2
#define KP_UNC_DEVICE 3
#define KP_UNC_TAPE 4

#define FULLPATH_FOLLOW 1 /* fullpath2: resolve the object itself when it is a link */
#define FULLPATH_DIRSEP 2 /* fullpath2: a folder result ends with '/' */

#define KP_VKT_DIR "/opt/bxr/vkt"
#define KP_CORE_BASE_MAX 242 /* base names of programs prepare_coresdir accepts are shorter */

/* ---- canonical form ---- */

/* Canonical form of src into dest (may be src; as large as src): single separators, no "." or "..", no
 * trailing one. */
void canon_dirsep(const char *src, char *dest, char sep);
/* canon_dirsep with '/'. */
void canon(const char *src, char *dest);
/*
** name made absolute against directory (null: the current folder; only
** with '/') and canonicalised into dest; dest is untouched when the current
** folder cannot be read.
*/
void fullcanon_dirsep(const char *name, char *dest, const char *directory, char sep);
/* fullcanon_dirsep with '/'. */
void fullcanon(const char *name, char *dest, const char *directory);
/* Upper-cases a drive letter (the letters before the first ':'); UNC names as described in the source. */
void convertDriveToUpper(char *path);

/* ---- components ---- */

/* Parent folder of path into dest (size bytes; null dest: a new heap text). Null without parent or (ENOSPC)
 * room. */
char *getpathparent_dirsep(const char *path, char *dest, size_t size, char sep);
/* getpathparent_dirsep with '/'. */
char *getpathparent(const char *path, char *dest, size_t size);
/* Last component of path without trailing separators ("" for "/") into dest, as getpathparent_dirsep. */
char *getpathchild_dirsep(const char *path, char *dest, size_t size, char sep);
/* getpathchild_dirsep with '/'. */
char *getpathchild(const char *path, char *dest, size_t size);
/* Number of separators followed by another character. */
int getpathdepth_dirsep(const char *path, char sep);
/* getpathdepth_dirsep with '/'. */
int getpathdepth(const char *path);
/* Appends sep unless path is "/" or ends with it (the buffer must have room). */
void adddirsep(char *path, char sep);
/* Removes trailing separators, never the first character; returns how many. */
int rmdirsep(char *path, char sep);
/* Removes trailing separators, then appends count of them (one fewer for "/"). */
void setdirsep(char *path, int count, char sep);
/* 1 when path is relative in the form of sep. */
int ispathrelative(const char *path, char sep);
/* Always 0: only the host's separator is accepted. */
int valid_dirsep(char c);

/* ---- UNC names ---- */

/* 1 for a UNC name ("\\host\share..."; "\\?" only as "\\?\UNC\"). */
int is_unc_path(const char *path);
/* The text after the longest UNC prefix, else path. */
const char *unc_skip_prefix(const char *path);
/* unc_skip_prefix of a wide path. */
const wchar_t *unc_skip_prefixw(const wchar_t *path);
/* The UNC object kind (KP_UNC_*), 0 for none or a non-UNC path. */
int get_unc_obj_type(const char *path);
/* The part after host and share, from its backslash; null when none. */
const char *get_unc_file_path(const char *path);
/* Leading backslashes, host and share into dest (zero-filled first) when it fits. */
void get_unc_root(const char *path, char *dest, size_t size);
/* 1 when the host is "." or this host (the local host name written), else 0 (the host as written). */
int get_unc_host(const char *path, char *dest, size_t size);
/* 1 for a file share on another host. */
int is_remote_unc_path(const char *path);

/* ---- absolute paths ---- */

/*
** Absolute path of an existing object into dest (size bytes), its folder
** part free of links (FULLPATH_FOLLOW: the object too; FULLPATH_DIRSEP: a
** folder ends with '/'). Never changes the working folder. Null on failure.
*/
char *fullpath2(const char *path, char *dest, size_t size, int flags);
/* fullpath2 into the thread's 12288-byte buffer with flags 0. */
char *fullpath(const char *path);

/*
** The folder (with its trailing '/') the program named name was started
** from: name itself when it holds a '/', else the PATH folders and then the
** current one; links resolved. Null when not found. A program reached by a
** hard link ends the process (status 1, message 84738). Kept once found.
*/
const char *find_origin(const char *name);

/* ---- program paths and installation folders ---- */

/* Stores a copy of the program's invocation path. */
void kp_set_argv0(const char *path);
/* The stored invocation path, or null. */
const char *kp_get_argv0(void);
/* Stores argv0 and finds the installation folder (parent of the program's folder) once; null for null. */
const char *kp_find_installdir(const char *argv0);
/* The installation folder, or null before kp_find_installdir. */
const char *kp_get_installdir(void);
/* installation folder + "/bin", or null. */
const char *kp_get_bindir(void);
/* The application folder's sub-folders (null while the application folder is unknown). */
const char *kp_get_applogsdir(void);
const char *kp_get_coresdir(void);
const char *kp_get_debugdir(void);
const char *kp_get_etcdir(void);
const char *kp_get_glsdir(void);
const char *kp_get_indexdir(void);
const char *kp_get_libdir(void);
const char *kp_get_logsdir(void);
const char *kp_get_mmdir(void);
const char *kp_get_moddir(void);
const char *kp_get_rapdir(void);
const char *kp_get_resdir(void);
const char *kp_get_tmpdir(void);
/* tmp folder + "/sec", or null. */
const char *kp_get_securedir(void);
/* The fixed folder KP_VKT_DIR. */
const char *kp_get_vktdir(void);

/* Full path of a program of the installation into buf when found, else name itself. Returns buf or name. */
const char *execpath(const char *name, char *buf, size_t size);

/* Prepares coresdir/<program's base name> (made 0700, an old "core" renamed, a ".bxr" skip file). 1 or -1. */
int prepare_coresdir(const char *coresdir, const char *program);
/* Unlimited core size, prepared folder made the working folder; 1, or -1 when it cannot be entered. */
int locatecore(const char *coresdir, const char *program);
