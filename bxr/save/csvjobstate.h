/*
** The set-aside job state of a thread lives with the remote saves of
** cluster shared volumes; this name stays for the files that include it.
*/
#pragma once

#include "bxr/save/saveasrjobs.h"
