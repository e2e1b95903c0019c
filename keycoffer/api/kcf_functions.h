/*
** The 41 functions the programs bind from libKeycoffer by name, in binding
** order, with the table slot each fills. The programs' loader includes this
** table; it needs nothing else of the library.
*/
#pragma once

#include <stddef.h>

/* Pairs each exported name with its place in the caller's function table, as compile-time data
   without code of its own. A row's position in the array gives the binding order and its slot says
   where the function goes, so the two must not be confused. */
struct kcf_binding {
    int slot;         /* position in the caller's function table */
    const char *name; /* exported name */
};

/* Position and slot part after the first 19 rows: index 19 holds slot 33, index 20 slot 19 and
   index 26 slot 28. They agree again from index 34. Slots 0 to 40 appear once each, so a row can
   move without changing its slot. */
inline constexpr kcf_binding kcf_bindingOrder[] = {
    {0, "internal_setHandle"},
    {1, "internal_getHandle"},
    {2, "internal_kcf_getErrorMessage"},
    {3, "internal_kcf_shredString"},
    {4, "internal_kcf_shredBuffer"},
    {5, "internal_kcf_free"},
    {6, "internal_kcf_containsItem"},
    {7, "internal_kcf_createItem"},
    {8, "internal_kcf_retrieveItem"},
    {9, "internal_kcf_getItemLength"},
    {10, "internal_kcf_getItem"},
    {11, "internal_kcf_updateItem"},
    {12, "internal_kcf_removeItem"},
    {13, "internal_kcf_getLibraryVersion"},
    {14, "internal_kcf_create"},
    {15, "internal_kcf_open"},
    {16, "internal_kcf_close"},
    {17, "internal_kcf_getKeycofferId"},
    {18, "internal_kcf_getKeycofferMode"},
    {33, "internal_kcf_setKeycofferMode"},
    {19, "internal_kcf_setKeycofferPassphrasePolicy"},
    {20, "internal_kcf_getKeycofferPassphrasePolicy"},
    {21, "internal_kcf_getKeycofferProperty"},
    {22, "internal_kcf_addInstance"},
    {23, "internal_kcf_removeInstance"},
    {24, "internal_kcf_listInstances"},
    {28, "internal_kcf_getSSVMinThreshold"},
    {29, "internal_kcf_getSSVMaxThreshold"},
    {30, "internal_kcf_setSSVThreshold"},
    {31, "internal_kcf_setSSVThresholds"},
    {25, "internal_kcf_registerStableValueProvider"},
    {26, "internal_kcf_registerSVInstanceNameProvider"},
    {27, "internal_kcf_registerCryptoProvider"},
    {32, "internal_kcf_changePassphrase"},
    {34, "internal_kcf_reKey"},
    {35, "internal_kcf_registerIOHandlers"},
    {36, "internal_kcf_changeKeycofferPassphrasePolicy"},
    {37, "internal_kcf_setTraceCallback"},
    {38, "internal_kcf_createContext"},
    {39, "internal_kcf_freeContext"},
    {40, "internal_kcf_importData"},
};

/* Taken from the array itself, so it follows when rows are added or removed. */
inline constexpr size_t kcf_bindingCount = sizeof kcf_bindingOrder / sizeof kcf_bindingOrder[0];
/* Checks the number of rows only; a repeated slot or a misspelt name still compiles. */
static_assert(kcf_bindingCount == 41, "the programs bind 41 functions");
