/*
** Names of the resource manager's enumeration values, the table of event
** categories that names an event's component, the priority names, and the
** debug prints of four records. Every returned text is constant (never the
** caller's) unless said otherwise.
*/
#pragma once

#include "bxr/lib/rm/rmprog.h"

#include <stddef.h>
#include <stdint.h>

/* Rows of the event-category table (indexes 0 to RM_EVENT_CATS - 1). */
#define RM_EVENT_CATS 54
/* Literal of the invalid category, also the answer for an unknown name. */
#define RM_INVALID_MLIT "71184:Invalid"

/* Name of a procedure number 0 to 40; "UNKNOWN" for 4, 5, 19 and anything above 40. */
const char *rm_type_to_str(uint64_t type);
/* Names of the values, "UNKNOWN" for a value outside the table; the sentinel has its own name. */
const char *mm_op_to_str(uint32_t v);
const char *mm_types_to_str(uint32_t v);
const char *rm_priority_to_str(uint32_t v);
const char *rm_action_to_str(uint32_t v);
const char *mm_control_to_str(uint32_t v);
const char *snmd_state_to_str(uint32_t v);
const char *snmd_monitor_media_to_str(uint32_t v);
const char *rm_err_type_to_str(uint32_t v);
const char *mdb_op_type_to_str(uint32_t v);
/* mdb_op_status_t: 1 to 5 by name, the sentinel "mdb_op_status_t_Dummy", anything else "UNKNOWN". */
const char *mdb_op_status_to_str(uint32_t v);
/* 1 to 5 by name; every other value "SN_CONN_REPORT_UNKNOWN". */
const char *conn_check_type_to_str(uint32_t v);
/* The value of one of the five connectivity names, ignoring case; 0 for null or any other text. */
uint32_t conn_check_str_to_type(const char *name);

/* The literal of the first category whose literal contains name (ignoring case); RM_INVALID_MLIT otherwise.
 */
const char *rm_event_name_to_mlit(const char *name);
/*
** The name of category index ("Invalid" outside 0 to 53) in lower case:
** copied into buf (at most len - 1 characters and a NUL) and buf returned,
** or, for a null buf, a heap copy the caller frees (null when out of memory).
*/
char *rm_event_cat_to_name(int index, char *buf, size_t len);
/* Index of the first category whose name equals name ignoring case; 0 for null or no match. */
int rm_event_name_to_cat(const char *name);
/*
** For a text (null: nothing): the first category name (index order) that
** occurs in it ignoring case into *category, then the first priority display
** name (value order) that occurs in it into *priority; either address may be
** null, and either stays untouched when nothing occurs.
*/
void rm_event_name_prio_from_str(const char *text, const char **category, const char **priority);

/* Debug prints through debugprintf while Debug is not negative; none takes ownership. */
void rm_devop_print(const rm_devop *d);
void rm_event_print(const rm_event *e);
void snmd_info_print(const snmd_info_t *s);
void snmd_stage_info_t_print(const snmd_stage_info_t *s);
