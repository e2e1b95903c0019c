/*
** The client-id map of the media database (the id the media database keeps
** for a client name) and its administrative procedures, over the thread's
** media-database connection, and the client-id questions of the client
** libraries built on it.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_vallist.h"

/*
** *out = the map entry matching map (by name or id; the caller frees it with
** client_id_map_free), or null when the media database has none (status 32,
** no error). Connects the thread (krzm_mmdb_auth) first. out may not be
** null (else the invalid-argument error). Null, or the error (caller frees).
*/
errinfo *mmdb_get_client_id_map(client_id_map *map, client_id_map **out);
/*
** Procedure set_client_id_map with map and value (the server's meaning);
** *out = the entry the server answered with (caller frees), or null. Any
** status but success is an error.
*/
errinfo *mmdb_set_client_id_map(client_id_map *map, int value, client_id_map **out);
/* Procedure delete_client_id_map for map; null or the error. */
errinfo *mmdb_delete_client_id_map(client_id_map *map);
/* Procedure merge_clients of the names into map's client; null or the error. */
errinfo *mmdb_merge_clients(client_id_map *map, vallist names);
/* Procedure asm_data6 with action and text (may be null); null or the error. */
errinfo *asm_data(int action, const char *text);
/* Procedure manage6 with action and flag; null or the error. */
errinfo *mmdb_manage(int action, int flag);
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
