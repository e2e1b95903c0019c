// The engine's tables of the appliance client library: its linked entries,
// set as the loader's local implementation before main, and the object
// variant opened by name once per process.
#include "zqrmgr/zqplibrary.h"

#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "platform/quoralink/quoralink.h"
#include "quillet/base/errfailure.h"

namespace
{

#define ZQR_LINKED_ENTRY(n, g) &::n,
const zqp_methods Linked = {ZQP_METHODS(ZQR_LINKED_ENTRY)};
#undef ZQR_LINKED_ENTRY

// Before main, so that no start of the library in this program opens it by name.
const bool Linked_set = (zqp_methods_set_linked(&Linked), true);

zqp_methods load_object_library()
{
    zqp_source src;
    zqp_methods m;
    try {
        errfailure::raise(zqp_methods_open(zq_get_quoralinkobj_lib(), 1, &src, &m));
    } catch (const errfailure &x) { // not fatal here: the table of null slots is the answer
        err_print(x.info());
        return m;
    }
    // The cloud calls of the engine beyond the required ones, where the variant has them.
    zqp_methods_rest(&src, &m);
    return m;
}

} // namespace

const zqp_methods &zqr_object_library()
{
    static const zqp_methods table = load_object_library();
    return table;
}
