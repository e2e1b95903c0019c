/*
** Which save sets of the browsed client are NDMP save sets: a list of the
** save sets met while filling entries, asked from the media database once
** per save time.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Save-set flags of an NDMP save set. */
#define SSF_NDMP_A 0x4000
#define SSF_NDMP_B 0x200000

/* 1 when the save set of ep's save time is an NDMP save set; 0 in a server-independent session. */
int entry_is_ndmp_ss(const entry *ep);
/* 1 when the list holds an NDMP save set. */
int any_ndmp_ss(void);
/* Frees the list. */
void ndmp_ss_list_free(void);
/* 1 when the list holds no save set at all. */
int ndmp_ss_list_empty(void);
/* The save set of savetime taken out of the list (the caller frees it with ss_free), or null. */
struct ss_t *ndmp_ss_take(int64_t savetime);
/* 1 when an NDMP save set of the list has a non-zero level word (its recover is not DDAR). */
int any_ndmp_ss_level(void);

#ifdef __cplusplus
}
#endif
