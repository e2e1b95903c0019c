/*
** The client-id map of the media database: the id the media database keeps
** for a client name, looked up over the thread's media-database connection,
** and the client-id questions of the client libraries built on it.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_kpui.h"

/*
** *out = the map entry matching map (by name or id; the caller frees it with
** client_id_map_free), or null when the media database has none. Uses the
** thread's media-database connection (mif_t); without one, an error.
*/
errinfo *mmdb_get_client_id_map(client_id_map *map, client_id_map **out);
/* Frees m and its contents (null ignored). */
void client_id_map_free(client_id_map *m);

/*
** 1 and *id = the client id of name (from the thread's client cache when it
** holds that client's id, else from the client-id map; a failure is
** printed); 0 and the zero id otherwise.
*/
int get_client_id(const char *name, kpui_t *id);
/*
** The client id of name in text form, written to out (KPUI_STRING_SIZE
** bytes) and returned; null when it is not known.
*/
char *get_client_id_str(const char *name, char *out);
