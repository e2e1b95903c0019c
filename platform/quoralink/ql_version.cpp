/*
** The version our appliance client library reports unless ZQPSTUB_VERSION says
** otherwise; the test-only builds of older versions compile it with their own.
*/
#include "platform/quoralink/ql_internal.h"

#ifndef QL_DEFAULT_VERSION
#define QL_DEFAULT_VERSION "3.4.3.0"
#endif

const char *ql_default_version(void)
{
    return QL_DEFAULT_VERSION;
}
