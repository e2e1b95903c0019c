/*
** Index save-set names written with client ids and with host names, and the
** client name of a client id, as the media-database client converts them.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"

/* 1 when name begins with '<' or 'i' and contains "index:". */
int ssname_may_be_index(const char *name);
/*
** "index:<client id>" (with a "<level>" prefix above level 0) for an index
** save-set name written with a host whose client id is known; else a copy of
** name. Heap text (caller frees); null for a null name.
*/
char *ix_ssname_to_id(const char *name);
/*
** The name with the client id after its colon replaced by the client's name
** (heap text, caller frees); null when the name carries no client id or the
** id's client is not known.
*/
char *ix_ssid_to_name2(const char *name);
/* ix_ssid_to_name2, or a copy of name when that gives none. */
char *ix_ssid_to_name(const char *name);
/*
** *name = the client name of id from the media database's client-id map
** (heap, caller frees); 86785 when it has no entry, the map's error.
*/
errinfo *get_client_name_from_id(const kpui_t *id, char **name);
