/* The constant table of index types, looked up linearly (first match wins). */
#include "bxr/lib/media/idxtype.h"

#include <string.h>
#include <strings.h>

namespace
{

struct itype {
    int number;
    const char *name;
};

// Column order of the table; 68 occurs twice, so 68 names "qwm_bbb".
const itype TYPES[] = {
    {0, "all"},     {1, "backup"},    {2, "migrated"},    {3, "archive"},    {4, "bxr"},
    {18, "ccmail"}, {13, "informix"}, {16, "msexch"},     {21, "msmail"},    {9999, "qmvarn"},
    {14, "mssql"},  {17, "notes"},    {20, "sapmssql"},   {19, "saporacle"}, {65, "saphana"},
    {15, "sybase"}, {27, "db2"},      {60, "mysql"},      {25, "oracle"},    {52, "actdir"},
    {61, "bbb"},    {67, "qwm"},      {68, "qwm_bbb"},    {71, "msapp_vz"},  {68, "msapp_bbb"},
    {75, "iq"},     {76, "msvmapp"},  {77, "oracle_asm"}, {78, "oapp"},      {-1, nullptr},
};

} // namespace

const char *itoitype(int number)
{
    for (const itype *t = TYPES; t->name != nullptr; t++)
        if (t->number == number) return t->name;
    return nullptr;
}

int itypetoi(const char *name)
{
    if (name == nullptr || *name == '\0' || strcasecmp(name, "backup") == 0) return 1;
    for (const itype *t = TYPES; t->name != nullptr; t++)
        if (strcmp(t->name, name) == 0) return t->number;
    return 0;
}
