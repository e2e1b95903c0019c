/*
** One file for each library a program loads. A library the program was
** linked against is already mapped when a layer opens it again by path; a
** different file of the same name would be a second instance with a state
** of its own, so such an open is refused with both paths named.
*/
#pragma once

struct errinfo;

#ifdef __cplusplus
extern "C" {
#endif

/* The path of the loaded object whose file name is the base name of name, or
   null; the caller frees it. */
char *kp_dl_loaded_path(const char *name);

/* Null when path may be opened: it names no folder, no object of its file
   name is loaded, or the loaded one is the same file (through any links).
   Otherwise message 207020 naming path and the loaded object's path. */
struct errinfo *kp_dl_check_one(const char *path);

#ifdef __cplusplus
}
#endif
