/*
** The native client namespace of a thread block.
*/
#include "bxr/lib/storage/direntry.h"

#include "bxr/lib/bxr_varp.h"

void set_native_namespace(struct bxr_t *t)
{
    if (t != nullptr) t->client_namespace = BXR_NATIVE_NAMESPACE;
}

int get_native_namespace(void)
{
    return BXR_NATIVE_NAMESPACE;
}

#include <stdlib.h>

// Values not listed fall through to '/', so an unknown namespace is treated as UNIX style: 2 gives
// a backslash, while 1, 10 and 12 give '/'.
char bxr_dirsep_from_namespace(int ns)
{
    switch (ns) {
    case 2:
    case 5:
    case 6:
    case 7:
    case 8:
        return '\\';
    default:
        return '/';
    }
}

char bxr_dirsep(void)
{
    return bxr_dirsep_from_namespace(get_client_namespace());
}

// The default runs the other way from bxr_dirsep_from_namespace: a type missing from this list
// gets the backslash, so a new UNIX type has to be added here to get '/'.
char catype_to_dirsep(unsigned long catype)
{
    switch (catype) {
    case 17171078UL:
    case 50665618UL:
    case 86514051UL:
    case 302258514UL:
    case 0x92051804UL:
    case 0x92051805UL:
        return '/';
    default:
        return '\\';
    }
}

/* ---- namespaces 1 and 12 ---- */

static void *fn_alloc(void)
{
    // The zeroed node matters: its null next ends a list at once, and node_free can take it before
    // a name was set, as free accepts null.
    return calloc(1, sizeof(bxr_direntry_fileno));
}
// Serves both layouts and the generic table without asking for the namespace, so a node can still
// be released after the thread has moved to another one. A new layout has to keep its name as the
// first field to use it.
static void node_free(void *node)
{
    if (node == nullptr) return;
    free(*(char **)node); /* the name is the first field of both layouts */
    free(node);
}
static char *fn_name(const void *n)
{
    return ((const bxr_direntry_fileno *)n)->name;
}
static uint64_t fn_fileno(const void *n)
{
    return ((const bxr_direntry_fileno *)n)->fileno;
}
static void *fn_next(const void *n)
{
    return ((const bxr_direntry_fileno *)n)->next;
}
static void **fn_next_addr(void *n)
{
    // Handing out the address of the link lets a caller append or unlink through one pointer, with
    // no special case for the list head.
    return (void **)&((bxr_direntry_fileno *)n)->next;
}
static void fn_set_name(void *n, char *name)
{
    ((bxr_direntry_fileno *)n)->name = name;
}
static void fn_set_fileno(void *n, uint64_t v)
{
    ((bxr_direntry_fileno *)n)->fileno = v;
}
static void fn_set_next(void *n, void *next)
{
    ((bxr_direntry_fileno *)n)->next = (bxr_direntry_fileno *)next;
}
// An entry whose name begins with the separator marks a continuation: "/a" gives 1, "a" and a null
// name give 0.
static int fn_is_cont(const void *n)
{
    const char *s = ((const bxr_direntry_fileno *)n)->name;
    return s != nullptr && s[0] == '/';
}

/* ---- namespaces 2 and 10 ---- */

static void *nm_alloc(void)
{
    return calloc(1, sizeof(bxr_direntry_name));
}
static char *nm_name(const void *n)
{
    return ((const bxr_direntry_name *)n)->name;
}
static uint64_t nm_fileno(const void *)
{
    return 0;
}
static void *nm_next(const void *n)
{
    return ((const bxr_direntry_name *)n)->next;
}
static void **nm_next_addr(void *n)
{
    return (void **)&((bxr_direntry_name *)n)->next;
}
static void nm_set_name(void *n, char *name)
{
    ((bxr_direntry_name *)n)->name = name;
}
// The number is dropped without an error, so callers can fill a node of either layout with the
// same sequence of calls.
static void nm_set_fileno(void *, uint64_t) {}
static void nm_set_next(void *n, void *next)
{
    ((bxr_direntry_name *)n)->next = (bxr_direntry_name *)next;
}
// One leading backslash marks a continuation, two do not, as that is how a UNC name begins: "\dir"
// gives 1, "\\host" gives 0.
static int nm_is_cont(const void *n)
{
    const char *s = ((const bxr_direntry_name *)n)->name;
    return s != nullptr && s[0] == '\\' && s[1] != '\\';
}

/* The continuation slot stays empty until the client-file-index lookup exists in this library. */
static const direntry_ops Fileno_ops = {fn_alloc,    node_free,    fn_name,     fn_fileno,
                                        fn_next,     fn_next_addr, fn_set_name, fn_set_fileno,
                                        fn_set_next, nullptr,      fn_is_cont};
static const direntry_ops Name_ops = {nm_alloc,    node_free,    nm_name,     nm_fileno,
                                      nm_next,     nm_next_addr, nm_set_name, nm_set_fileno,
                                      nm_set_next, nullptr,      nm_is_cont};

/* ---- generic: the layout of the thread's namespace at each call ---- */

static const direntry_ops *layout_of(int ns)
{
    // Null means that the namespace has no node layout, and each generic wrapper turns that into a
    // neutral answer: null, 0 or nothing done.
    switch (ns) {
    case 1:
    case 12:
        return &Fileno_ops;
    case 2:
    case 10:
        return &Name_ops;
    default:
        return nullptr;
    }
}
// The namespace is read afresh at each call and not kept in the node. A node must therefore be
// used under a namespace of the layout it was allocated in: the two structs differ in size and in
// the offset of next.
static const direntry_ops *current_layout(void)
{
    return layout_of(get_client_namespace());
}
static void *g_alloc(void)
{
    // A null result has two causes the caller can't tell apart: no layout for the namespace, or no
    // memory.
    const direntry_ops *o = current_layout();
    return o != nullptr ? o->alloc() : nullptr;
}
static char *g_name(const void *n)
{
    const direntry_ops *o = current_layout();
    return o != nullptr && n != nullptr ? o->name(n) : nullptr;
}
static uint64_t g_fileno(const void *n)
{
    const direntry_ops *o = current_layout();
    return o != nullptr && n != nullptr ? o->fileno(n) : 0;
}
static void *g_next(const void *n)
{
    const direntry_ops *o = current_layout();
    return o != nullptr && n != nullptr ? o->next(n) : nullptr;
}
static void **g_next_addr(void *n)
{
    const direntry_ops *o = current_layout();
    return o != nullptr && n != nullptr ? o->next_addr(n) : nullptr;
}
static void g_set_name(void *n, char *name)
{
    const direntry_ops *o = current_layout();
    if (o != nullptr && n != nullptr) o->set_name(n, name);
}
static void g_set_fileno(void *n, uint64_t v)
{
    const direntry_ops *o = current_layout();
    if (o != nullptr && n != nullptr) o->set_fileno(n, v);
}
static void g_set_next(void *n, void *next)
{
    const direntry_ops *o = current_layout();
    if (o != nullptr && n != nullptr) o->set_next(n, next);
}
static int g_is_cont(const void *n)
{
    const direntry_ops *o = current_layout();
    return o != nullptr && n != nullptr ? o->is_cont(n) : 0;
}

static direntry_ops Generic_ops;

void init_direntry_ops(void)
{
    // node_free goes in directly, without a wrapper, since it doesn't depend on the layout.
    Generic_ops = {g_alloc,    node_free,    g_name,     g_fileno, g_next,   g_next_addr,
                   g_set_name, g_set_fileno, g_set_next, nullptr,  g_is_cont};
}

// A caller that keeps the generic table gets the layout of the moment: once its thread switches to
// namespace 1, the same table works on nodes with file numbers.
const direntry_ops *get_direntry_ops(void)
{
    const direntry_ops *o = current_layout();
    if (o != nullptr) return o;
    // Static storage starts zeroed, so a null alloc slot tells that the table has not been filled
    // yet.
    if (Generic_ops.alloc == nullptr) init_direntry_ops();
    return &Generic_ops;
}
