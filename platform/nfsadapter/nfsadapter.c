/* A libnfs for the NFS version 4 backend on a machine whose libnfs lacks two
** setters: this library depends on the system's libnfs, so every other name
** looked up through its handle resolves to the system's own function, and it
** adds the two missing setters as no-ops. They tune libnfs's own directory
** reader and wait loop, which the backend does not use: it sends its own
** COMPOUND requests and polls the socket itself. */
#include <stdint.h>

struct nfs_context;

__attribute__((visibility("default"))) void
nfs_set_readdir_max_buffer_size(struct nfs_context *nfs, uint32_t dircount, uint32_t maxcount)
{
    (void)nfs;
    (void)dircount;
    (void)maxcount;
}

__attribute__((visibility("default"))) void nfs_set_poll_timeout(struct nfs_context *nfs, int poll_timeout)
{
    (void)nfs;
    (void)poll_timeout;
}
