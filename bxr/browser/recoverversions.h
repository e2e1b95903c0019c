/*
** The versions of one file for the shell's listing, and the hard links of
** the browse tree resolved to the entry that holds their data.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
** Up to count versions of path saved at or before when, newest first,
** chained through e_next (free each with its e_location through
** free_version_list). *nothing is 1 when no version exists at all.
** Null when none was found or every request failed.
*/
entry *get_versions(const char *path, time64_t when, uint32_t count, int *nothing);
/* Frees a list from get_versions. */
void free_version_list(entry *list);

/* The entry that holds the data of hard link ep (its link text names it), or null. */
entry *resolve_hardlink(entry *ep);
/* resolve_hardlink, then ep joins the end of the holder's hard-link chain; null counts one unexpanded entry
 * of the recover state.
 */
entry *link_hardlink(entry *ep);

#ifdef __cplusplus
}
#endif
