/*
** The client plug-in library's session helpers: what carries its sessions to
** the backup server, the media daemon and the server's resource database.
*/
#pragma once

#include "bxr/libbqp/bqp_util.h"

/*
** Adds each value of the "application information" of the NDMP client
** resource named by query (with "ndmp" set to "Yes") on query's server to
** values, in order (so the chain holds them reversed). Nothing is added when
** there is no such resource; the resource database's error.
*/
errinfo *bqp_get_ndmp_app_info_helper(const bqp_ndmp_query_st *query, bqp_value_list *values);
