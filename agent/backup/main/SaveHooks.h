// SaveHooks: the backup program's routines that the save command below it
// calls through bxr/save/agenthooks.h: the natural identifier and the
// catalogue rows of a save set, and the coded error alerts of its paths.
// Every program that runs the save command registers them at start, before
// the save runs.
#pragma once

// Installs the routines in the save command; a second call changes nothing.
void register_save_agent_hooks();
