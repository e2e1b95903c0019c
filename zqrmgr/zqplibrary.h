// The appliance client library as the engine binds it, through the storage
// access layer's one table and loader (bxr/lib/storage/libzqp_methods.h).
// The engine links the full library and calls its entries by their own
// names; those linked entries are the table's local implementation, which
// zqplibrary.cpp sets as the loader's setting before main, so that a start of
// the library by the storage access layer in a program of the engine takes
// the same entries and never opens a copy by name. Every such program links
// that file: the cloud classes of its sessions take the object variant from
// it. The object variant, which no program links, is opened by name through
// the same loader.
//
// Thread safety: zqr_object_library may be called from any thread; the table
// never changes once returned.
#pragma once
#include "bxr/lib/storage/libzqp_methods.h"

// The object variant's entries (the installation's libQuoralinkObj.so), opened
// on first use and kept for the process; every slot null when it cannot be
// opened or lacks a required entry (the loader's message is printed once).
const zqp_methods &zqr_object_library();
