/*
** Small utilities of the module library: the yes/no prompt asked before a
** credential is removed, lists of application names ended by the text
** "unknown", save times stored as offsets, and a text shredder.
*/
#pragma once

#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_time.h"

#include <stddef.h>
#include <stdint.h>

/* Longest joined text of application names, without its terminator. */
#define ZQAM_APP_NAMES_MAX 4095

/*
** Reads an answer line from standard input: 1 for a first character y or Y,
** 0 for n or N. Other answers are asked again up to three times (124474);
** the fourth, and end of input or a read error, answer 0. The question is
** the caller's.
*/
int get_user_confirmation(qvb_logger_t *logger);
/* 1 when the len bytes at piece are exactly name (case counts): the one comparison of the name lists. */
int zqam_names_equal(const char *piece, size_t len, const char *name);
/* 1 when name equals one of the names of list (ended by "unknown"; null is empty), else 0. */
int zqam_name_in_list(const char *name, const char *const *list);
/*
** *joined = the names of list joined with ", " (a new text the caller frees),
** after setting it to null. Throws 149509 (an errfailure) when they need
** more than 4095 characters (*joined stays null).
*/
void zqam_join_app_names(char **joined, const char *const *list);
/* The absolute time of an offset against base; 0 for 0, 2147483647 above 1000000000. */
time64_t zqam_savetime_offset_to_absolute(uint32_t offset, time64_t base);
/* Overwrites text (may be null) with zeros up to its terminator. */
void zqam_shred_string(char *text);
/* Writes its entry and exit lines and returns 0; the rest is ignored. */
int zqam_update_xml(qvb_logger_t *logger, ...);
