/*
** The appliance branch of fsys_*: the pooled connections and the appliance
** wrapper come next; until then appliance handles answer with the
** device-kind message.
*/
#include "bxr/lib/storage/fsys_zq.h"

errinfo *fsys_zq_open(fsys_handle *h, const char *, int, mode_t, int, int *fd)
{
    if (fd != nullptr) *fd = -1;
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_close(fsys_handle *h, int)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_read(fsys_handle *h, int, void *, int64_t, int64_t, int64_t *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_readv(fsys_handle *h, int, const struct iovec *, int, int64_t, int64_t *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_write(fsys_handle *h, int, const void *, int64_t, int64_t, int64_t *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_writev(fsys_handle *h, int, const struct iovec *, int, int64_t, int64_t *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_opendir(fsys_handle *h, const char *, intptr_t *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_readdir(fsys_handle *h, intptr_t, fsys_dirent *, int *)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_closedir(fsys_handle *h, intptr_t)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_fsync(fsys_handle *h, int)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_ftruncate(fsys_handle *h, int, int64_t)
{
    return fsys_unsupported(h->kind);
}
errinfo *fsys_zq_fstat(fsys_handle *h, int, kpstat *)
{
    return fsys_unsupported(h->kind);
}
