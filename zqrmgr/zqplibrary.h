// The appliance client library as the engine binds it, through the storage
// access layer's one table and loader (bxr/lib/storage/libzqp_methods.h).
// The engine links the full library: its linked entries are the table's
// local implementation, set before main as the loader's setting, so a start
// of the library by the storage access layer in the same program takes the
// same entries and never opens a second copy. The object variant, which no
// program links, is opened by name through the same loader for the cloud
// sessions and reads.
//
// Thread safety: both functions may be called from any thread; the tables
// never change once returned.
#pragma once
#include "bxr/lib/storage/libzqp_methods.h"

// The entries this program links: every slot set.
const zqp_methods &zqr_linked_library();

// The object variant's entries (the installation's libQuoralinkObj.so), opened
// on first use and kept for the process; every slot null when it cannot be
// opened or lacks a required entry (the loader's message is printed once).
const zqp_methods &zqr_object_library();
