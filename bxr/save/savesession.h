/*
** The save session's own small routines: the attributes a save set gets
** before its session starts, and the completion attributes the callers of
** the session add to their job.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"

/*
** Merges into state->attrs: "*backup start time" = state->savetime unless
** it holds a value already (a server-independent session replaces it),
** "*anchor save set time" = the list's asof when above 0, and "saveset
** features" = "CLIENT_SAVETIME". list may be null.
*/
void setup_saveset_attrs(saveset_state *state, const savelist_node *list);

/*
** Adds to *attrs one "completed savetime" value per completed save time of
** state, or state->savetime when it has none; nothing when either is null.
*/
void add_completed_savetime_attrs(attrlist *attrs, const saveset_state *state);

/*
** Sets "completion status" and "completion severity": "failed" with the
** larger of 50 and the session's highest severity when result is not 0 or
** that severity is 50 or more; else "succeeded" with 30 when flags (may be
** null) says the save had warnings (status 4), else 10.
*/
void add_completion_status(attrlist *attrs, int result, const save_flags *flags);
