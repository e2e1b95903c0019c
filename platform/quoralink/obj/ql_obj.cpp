/*
** libQuoralinkObj.so: the object-storage variant of the appliance client
** library. It defines only the connect and log-path entries of object targets;
** every other name resolves to libQuoralink.so (its dependency), so handles of
** both libraries live in one state.
*/
#include "platform/quoralink/quoralink.h"

extern "C" {

/* Kinds 1 (not Azure) and 2 (Azure) are object targets; 4 and 6 connect an appliance. */
ZQP_EXPORT int zqp_connect_with_config(int instance, const char *host, int reserved, int version, const void *config,
                                       int *cd)
{
    (void)reserved;
    return zqpstub_connect(instance, host, version == 1 || version == 2, version, config, cd);
}

ZQP_EXPORT int zqp_set_log_path(const char *folder)
{
    return zqpstub_set_log_path(folder, nullptr, nullptr);
}

ZQP_EXPORT int zqp_set_log_path_ext(const char *folder, const char *context, char *name, int flags)
{
    (void)flags;
    char ignored[1024];
    return zqpstub_set_log_path(folder, context, name ? name : ignored);
}

} // extern "C"
