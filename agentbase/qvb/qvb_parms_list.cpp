/*
** Parameter lists of the module library: building from definitions, named
** reads and sets with aliases, states and the set-once mode, attribute lists
** both ways and the environment.
*/
#include "agentbase/qvb/qvb_parms_list.h"

#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// Shared by every list in the process. It is never null, because the setter replaces null with
// qvb_parms_putenv, so qvb_parms_list_putenv calls it without a test.
qvb_parms_putenv_fn Putenv_callback = qvb_parms_putenv;

// Counterpart of parm_error for this component. fn is the name put in the record, so helpers
// shared by several functions take it as an argument.
qvb_err_t *list_error(const char *fn, uint64_t code, int msgid, int msgcode, const char *form,
                      const char *a = "", const char *b = "")
{
    errinfo *info = msg_create(msgid, msgcode, form, STX_KIND_TEXT, a, STX_KIND_TEXT, b);
    qvb_err_t *err = qvb_err_create_with_info(fn, QVB_COMP_PARAMLIST, code, info);
    err_free(info);
    return err;
}

// Used for parameters that exist in the list but have the state QVB_PARM_UNSUPPORTED; an unknown
// name gets QVB_ERR_NOPARAM instead.
qvb_err_t *not_supported(const char *fn, const char *name)
{
    return list_error(
        fn, QVB_ERR_INVALID, 125906, 53000,
        "The parameter '%s' is not supported. Check the administration guide for the current list of "
        "supported parameters.\n.",
        name);
}

qvb_err_t *bad_type(const char *fn, const char *name)
{
    return list_error(fn, QVB_ERR_INVALID, 23793, 0,
                      "The parameter '%s' does not have recognized handler type.", name);
}

// An alias that leads back to itself would otherwise be followed for ever.
qvb_err_t *too_deep(const char *fn, const char *name)
{
    return list_error(fn, QVB_ERR_INVALID, 0, 2, "The parameter '%s' is an alias that leads back to itself.",
                      name);
}

// A heap copy of a message object, owned by the list.
errinfo *own_copy(const errinfo *e)
{
    if (e == nullptr) return nullptr;
    errinfo *copy = (errinfo *)xcalloc(1, sizeof *copy);
    err_dup2(e, copy);
    return copy;
}

// Undoes own_copy in two steps: err_free releases the contents, and free the object itself, which
// came from xcalloc. The pointer is cleared, so a later call does nothing.
void drop_help(qvb_parms_list_t *node)
{
    if (node->help == nullptr) return;
    err_free(node->help);
    free(node->help);
    node->help = nullptr;
}

// Zeroed, so a new node has no parm, no help, no successor and is not set.
qvb_parms_list_t *new_node()
{
    return (qvb_parms_list_t *)xcalloc(1, sizeof(qvb_parms_list_t));
}

qvb_parms_list_t *find(const qvb_parms_list_t *list, const char *name)
{
    // Starts behind the given node, because the head carries the logger and mode but no parameter.
    // Names compare with case. The first match wins, and as init puts later definitions in front,
    // the last of two equal names in one array is the one found.
    for (qvb_parms_list_t *n = list->next; n != nullptr; n = n->next)
        if (n->parm != nullptr && n->parm->name != nullptr && strcmp(n->parm->name, name) == 0) return n;
    return nullptr;
}

// An alias without a value yields an empty name. qvb_parm_init refuses empty names, so the lookup
// that follows ends with an ordinary "no such parameter" error.
const char *alias_target(const qvb_parms_list_t *node)
{
    return node->parm->value != nullptr ? (const char *)node->parm->value : "";
}

// The typed get of p into result, by its type (an alias is resolved by the caller).
qvb_err_t *typed(qvb_parm_t *p, unsigned int op, void *value)
{
    // Serves get and set alike, since the typed functions share one signature. An alias falls to
    // the default and does nothing, so callers have to deal with aliases before coming here.
    switch (p->type) {
    case QVB_PARM_CHAR:
        return qvb_parm_char(p, op, value);
    case QVB_PARM_BOOL:
        return qvb_parm_bool(p, op, value);
    case QVB_PARM_LONG:
        return qvb_parm_long(p, op, value);
    case QVB_PARM_STRING:
        return qvb_parm_string(p, op, value);
    case QVB_PARM_LEVEL:
        return qvb_parm_level(p, op, value);
    case QVB_PARM_TIME:
        return qvb_parm_time(p, op, value);
    case QVB_PARM_VALLIST:
        return qvb_parm_vallist(p, op, value);
    default:
        return nullptr;
    }
}

bool known_type(int type)
{
    return type >= QVB_PARM_CHAR && type <= QVB_PARM_ALIAS;
}

// Follows aliases by calling itself with the target's name. If A is an alias for the long B,
// reading A finds the alias at depth 0 and reads B at depth 1, so result must point to a variable
// of B's kind, not A's.
qvb_err_t *get_at(qvb_parms_list_t *list, const char *name, void *result, int depth)
{
    const char *fn = "qvb_parms_list_get";
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    qvb_parm_t *p = node->parm;
    // Checked at each step, so an alias that leads to an unsupported parameter fails as well, with
    // the target's name in the message.
    if (p->state == QVB_PARM_UNSUPPORTED) return not_supported(fn, name);
    if (!known_type(p->type)) return bad_type(fn, name);
    if (p->type != QVB_PARM_ALIAS) return typed(p, QVB_PARM_GET, result);
    // Up to QVB_PARMS_ALIAS_DEPTH aliases are followed; one more is taken for a loop. Two aliases
    // that name each other end here.
    if (depth >= QVB_PARMS_ALIAS_DEPTH) return too_deep(fn, name);
    std::string target = alias_target(node);
    return get_at(list, target.c_str(), result, depth + 1);
}

// The same walk as get_at, but the value at the end is formatted as text, so the caller need not
// know the target's type.
qvb_err_t *get_string_at(qvb_parms_list_t *list, const char *name, char **result, int depth)
{
    const char *fn = "qvb_parms_list_get_string";
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    if (node->parm->type != QVB_PARM_ALIAS) return qvb_parm_get_string(node->parm, result);
    if (depth >= QVB_PARMS_ALIAS_DEPTH) return too_deep(fn, name);
    std::string target = alias_target(node);
    return get_string_at(list, target.c_str(), result, depth + 1);
}

// The one path by which list functions store a value: it checks the state, follows aliases and
// marks what was set. The set-once mode is not looked at here; qvb_parms_list_set does that before
// calling.
qvb_err_t *overwrite_at(qvb_parms_list_t *list, const char *name, const void *value, int depth)
{
    const char *fn = "qvb_parms_list_overwrite";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (name == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23790, 2, "The parameter name was not specified.");
    // At list level a null value is an error, whereas the typed setters below take null as a
    // request for the default.
    if (value == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23794, 2, "The value of parameter '%s' was not specified.",
                          name);
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    qvb_parm_t *p = node->parm;
    switch (p->state) {
    case QVB_PARM_UNSUPPORTED:
        return not_supported(fn, name);
    case QVB_PARM_IGNORED:
        msg_print(
            125908, 51000, MSG_DEST_STDERR | MSG_DEST_LOG,
            "The parameter '%s' is being ignored. Check the administration guide for the current list of "
            "supported parameters.\n",
            STX_KIND_TEXT, name);
        // Success without storing: the value and is_set stay as they were, so the parameter does
        // not count as set.
        return nullptr;
    case QVB_PARM_DEPRECATED:
        msg_print(
            125907, 52000, MSG_DEST_STDERR | MSG_DEST_LOG,
            "The parameter '%s' has been deprecated. Check the administration guide for the current list of "
            "supported parameters.\n",
            STX_KIND_TEXT, name);
        // A deprecated parameter is stored like a supported one after the warning.
        break;
    default:
        break;
    }
    if (!known_type(p->type)) return bad_type(fn, name);
    if (p->type == QVB_PARM_ALIAS) {
        if (depth >= QVB_PARMS_ALIAS_DEPTH) return too_deep(fn, name);
        // The target decides how value is read, and its own state is checked in the nested call,
        // so a deprecated alias for a deprecated parameter warns twice.
        std::string target = alias_target(node);
        qvb_logger_printf(list->logger, 5, "The parameter '%s' is an alias for the parameter '%s'.\n", name,
                          target.c_str());
        if (qvb_err_t *e = overwrite_at(list, target.c_str(), value, depth + 1)) return e;
    } else if (qvb_err_t *e = typed(p, QVB_PARM_SET, const_cast<void *>(value))) {
        return e;
    }
    // Reached after a successful store, or after the nested call succeeded. With A an alias for B,
    // setting A marks B first and then A. The mark drives the set-once mode and the only_set
    // filter of qvb_parms_list_to_attrlist.
    node->is_set = 1;
    return nullptr;
}

} // namespace

/* ---- management ---- */

qvb_parms_list_t *qvb_parms_list_create(qvb_logger_t *logger, int mode)
{
    // The head holds what concerns the whole list (logger, mode, recognized tables) and has no
    // parm; parameters hang behind it from next on.
    qvb_parms_list_t *head = new_node();
    head->logger = logger;
    head->mode = mode;
    return head;
}

qvb_err_t *qvb_parms_list_check(const qvb_parms_list_t *list)
{
    if (list != nullptr) return nullptr;
    return list_error("qvb_parms_list_check", QVB_ERR_INVALID, 23820, 2,
                      "The QVB parameter list handle is NULL.");
}

qvb_err_t *qvb_parms_list_init(qvb_parms_list_t *list, const qvb_parms_list_def *const *defs)
{
    const char *fn = "qvb_parms_list_init";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (defs == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23783, 2, "The QVB parameter list definition is NULL.");
    // Attaching a new chain to a list that has entries would lose them, so it is refused;
    // qvb_parms_list_add is the way to extend a list.
    if (list->next != nullptr)
        return list_error(fn, QVB_ERR_CONVERT, 23784, 2, "The QVB parameter list is already initialized.");
    // The chain is built apart and attached once complete, so a bad definition leaves the list as
    // empty as it was.
    qvb_parms_list_t *chain = nullptr;
    // The array ends at a null pointer. New nodes go in front, so definitions A, B, C end up in
    // the order C, B, A.
    for (const qvb_parms_list_def *const *d = defs; *d != nullptr; d++) {
        qvb_parms_list_t *node = new_node();
        node->parm = qvb_parm_new();
        qvb_err_t *e = qvb_parm_init(node->parm, *d);
        // The node is linked before the error is examined, so that freeing the chain also frees
        // the node that failed.
        node->next = chain;
        chain = node;
        if (e != nullptr) {
            qvb_parms_list_free(chain);
            return e;
        }
    }
    list->next = chain;
    return nullptr;
}

qvb_err_t *qvb_parms_list_add(qvb_parms_list_t *list, const qvb_parms_list_def *const *defs)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    // Goes to the last node and hands it to init as if it were a head. Its next is null, so the
    // "already initialized" check passes and the new chain is appended. Existing entries come
    // first in a lookup, and an error leaves them untouched.
    qvb_parms_list_t *last = list;
    while (last->next != nullptr)
        last = last->next;
    return qvb_parms_list_init(last, defs);
}

void qvb_parms_list_free(qvb_parms_list_t *node)
{
    while (node != nullptr) {
        // Read before the node is freed. Freeing starts at the node given, so the head has to be
        // passed to release the whole list; null is accepted.
        qvb_parms_list_t *next = node->next;
        drop_help(node);
        qvb_parm_free(node->parm);
        free(node);
        node = next;
    }
}

qvb_parms_list_t *qvb_parms_list_dup(const qvb_parms_list_t *node)
{
    // tail points to the link to fill next: first head, then the next field of the latest copy.
    // This keeps the order and needs no special case for the first node.
    qvb_parms_list_t *head = nullptr, **tail = &head;
    for (; node != nullptr; node = node->next) {
        qvb_parms_list_t *c = new_node();
        c->mode = node->mode;
        c->parm = qvb_parm_dup(node->parm);
        c->help = own_copy(node->help);
        c->is_set = node->is_set;
        // The logger is shared by pointer, while the parm and help are copies of their own.
        c->logger = node->logger;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

qvb_err_t *qvb_parms_list_set_logger(qvb_parms_list_t *list, qvb_logger_t *logger)
{
    const char *fn = "qvb_parms_list_set_logger";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    qvb_logger_entering(list->logger, fn);
    // The switch happens between the two trace calls, so the entry is logged to the old logger and
    // the exit to the new one.
    list->logger = logger;
    qvb_logger_exiting(list->logger, fn, nullptr);
    return nullptr;
}

qvb_err_t *qvb_parms_list_set_mode(qvb_parms_list_t *list, int mode)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    // An unknown mode is refused before anything is stored, so the previous mode stays in force.
    if (mode != QVB_PARMS_LIST_OVERWRITE && mode != QVB_PARMS_LIST_SET_ONCE) {
        std::string m = std::to_string(mode);
        errinfo *info =
            msg_create(23785, 2, "The QVB parameter list mode is invalid: %d", STX_KIND_INT, m.c_str());
        qvb_err_t *err =
            qvb_err_create_with_info("qvb_parms_list_set_mode", QVB_COMP_PARAMLIST, QVB_ERR_MISSING, info);
        err_free(info);
        return err;
    }
    list->mode = mode;
    return nullptr;
}

qvb_err_t *qvb_parms_list_set_recognized(qvb_parms_list_t *list, qvb_parms_recognized_t tables)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    // Just the pointer is kept, so the tables must live as long as the list uses them. Null turns
    // the feature off, and unknown names are then errors again.
    list->recognized = tables;
    if (tables == nullptr)
        qvb_logger_printf(list->logger, 5, "%s: The recognized parameter list is being disabled.\n",
                          "qvb_parms_list_set_recognized");
    return nullptr;
}

// Null brings back the built-in function. The change affects all lists, as the callback is not
// stored per list.
void qvb_parms_list_set_putenv_callback(qvb_parms_putenv_fn callback)
{
    Putenv_callback = callback != nullptr ? callback : qvb_parms_putenv;
}

void qvb_parms_list_dump(const qvb_parms_list_t *node, qvb_logger_t *logger, const char *dest)
{
    if (node == nullptr) {
        qvb_logger_printf_indented(logger, dest, "<qvb_parms_list_t> (0x%p)", (const void *)nullptr);
        qvb_logger_printf_indented(logger, dest, "\tNULL");
        qvb_logger_printf_indented(logger, dest, "</qvb_parms_list_t>");
        return;
    }
    // Begins with the node given. For a head, qvb_parm_dump receives a null parm and prints NULL.
    for (; node != nullptr; node = node->next) {
        qvb_logger_printf_indented(logger, dest, "<qvb_parms_list_t> (0x%p)", (const void *)node);
        qvb_logger_indent(logger);
        qvb_logger_printf_indented(logger, dest, "mode: %d", node->mode);
        qvb_parm_dump(node->parm, logger, dest);
        qvb_logger_printf_indented(logger, dest, "help: ");
        if (node->help != nullptr) qvb_logger_error_line(logger, node->help);
        qvb_logger_printf_indented(logger, dest, "is_set: %s", node->is_set ? "TRUE" : "FALSE");
        qvb_logger_printf_indented(logger, dest, "next: 0x%p", (const void *)node->next);
        qvb_logger_printf_indented(logger, dest, "logger: 0x%p", (const void *)node->logger);
        qvb_logger_outdent(logger);
        qvb_logger_printf_indented(logger, dest, "</qvb_parms_list_t>");
    }
}

/* ---- named access ---- */

qvb_err_t *qvb_parms_list_get_param(const qvb_parms_list_t *list, const char *name, qvb_parms_list_t **result)
{
    // The lookup on which the other named functions build: it reports a null list, a null name and
    // an unknown name with separate messages, so callers pass these errors on unchanged.
    const char *fn = "qvb_parms_list_get_param";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (name == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23787, 2, "No QVB parameter name was specified.");
    qvb_parms_list_t *node = find(list, name);
    if (node == nullptr)
        return list_error(fn, QVB_ERR_NOPARAM, 23786, 2,
                          "The name '%s' does not correspond to a valid QVB parameter.", name);
    // A null result is allowed and turns the call into a test for existence. The node stays owned
    // by the list; on an error *result is not touched.
    if (result != nullptr) *result = node;
    return nullptr;
}

// 0 stands for "not found", which works because the QVB_PARM_ types start at 1. An alias reports
// its own type, not that of its target.
int qvb_parms_list_get_type(const qvb_parms_list_t *list, const char *name)
{
    if (list == nullptr || name == nullptr) return 0;
    qvb_parms_list_t *node = find(list, name);
    return node != nullptr ? node->parm->type : 0;
}

int qvb_parms_list_get_state(const qvb_parms_list_t *list, const char *name)
{
    // Unknown names and missing arguments count as unsupported, so a caller testing the state
    // needs no separate test for existence.
    if (list == nullptr || name == nullptr) return QVB_PARM_UNSUPPORTED;
    qvb_parms_list_t *node = find(list, name);
    return node != nullptr ? node->parm->state : QVB_PARM_UNSUPPORTED;
}

qvb_err_t *qvb_parms_list_get_help(const qvb_parms_list_t *list, const char *name, errinfo **result)
{
    const char *fn = "qvb_parms_list_get_help";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (result == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23788, 2, "The return pointer for the help was NULL.");
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    if (node->help == nullptr)
        return list_error(fn, QVB_ERR_BADVALUE, 23789, 2, "No help was provided for the QVB parameter %s",
                          name);
    *result = err_dup(node->help);
    return nullptr;
}

// Takes over help on success and frees it after copying. On an error help is not freed and remains
// the caller's.
qvb_err_t *qvb_parms_list_set_help(qvb_parms_list_t *list, const char *name, errinfo *help)
{
    const char *fn = "qvb_parms_list_set_help";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (help == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 62318, 2, "The parameter help was not specified.");
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    // Help can be given once per parameter; replacing it is refused, so the old copy is not lost.
    if (node->help != nullptr)
        return list_error(fn, QVB_ERR_MISSING, 62319, 2,
                          "Help for QVB parameter '%s' has already been defined.", name);
    // A message of the thread's ring would be reused; the list keeps a copy of its own.
    node->help = own_copy(help);
    err_free(help);
    return nullptr;
}

// result must point to a variable of the kind the parameter's type asks for, or of its target's
// type if name is an alias.
qvb_err_t *qvb_parms_list_get(qvb_parms_list_t *list, const char *name, void *result)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (result == nullptr)
        return list_error("qvb_parms_list_get", QVB_ERR_MISSING, 23791, 2,
                          "The parameter value was not specified.");
    return get_at(list, name, result, 0);
}

qvb_err_t *qvb_parms_list_get_string(qvb_parms_list_t *list, const char *name, char **result)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (result == nullptr)
        return list_error("qvb_parms_list_get_string", QVB_ERR_MISSING, 23791, 2,
                          "The parameter value was not specified.");
    *result = nullptr;
    return get_string_at(list, name, result, 0);
}

// Resolves a single step: if A is an alias for B and B one for C, A gives "B". It does not check
// that the target exists. A name that is no alias gives a copy of itself, so the caller frees a
// text in either case.
qvb_err_t *qvb_parms_list_resolve_alias(const qvb_parms_list_t *list, const char *name, char **result)
{
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (result == nullptr)
        return list_error("qvb_parms_list_resolve_alias", QVB_ERR_MISSING, 23791, 53000,
                          "The parameter value was not specified.");
    qvb_parms_list_t *node = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_param(list, name, &node)) return e;
    *result = xstrdup(node->parm->type == QVB_PARM_ALIAS ? alias_target(node) : name);
    return nullptr;
}

// Stores the value even when the parameter is already set in set-once mode.
qvb_err_t *qvb_parms_list_overwrite(qvb_parms_list_t *list, const char *name, const void *value)
{
    return overwrite_at(list, name, value, 0);
}

// Tells whether a name missing from this list is declared in one of the recognized tables. The
// tables form a null-ended array of null-ended definition arrays, hence the two loops.
int qvb_parms_list_check_recognized(const qvb_parms_list_t *list, const char *name)
{
    if (list == nullptr || name == nullptr || list->recognized == nullptr) return 0;
    for (qvb_parms_recognized_t t = list->recognized; *t != nullptr; t++)
        for (const qvb_parms_list_def *const *d = *t; *d != nullptr; d++)
            if ((*d)->name != nullptr && strcmp((*d)->name, name) == 0) {
                qvb_logger_printf(list->logger, 5,
                                  "%s: The parameter '%s' was found in the recognized paramater list.\n",
                                  "qvb_parms_list_check_recognized", name);
                return 1;
            }
    return 0;
}

// Adds two rules to qvb_parms_list_overwrite: an unknown but recognized name is skipped with a
// message, and in set-once mode a second value is refused. hint selects whether that message
// points to the administration guide.
qvb_err_t *qvb_parms_list_set(qvb_parms_list_t *list, const char *name, const void *value, int hint)
{
    const char *fn = "qvb_parms_list_set";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (name == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 23790, 2, "The parameter name was not specified.");
    qvb_parms_list_t *node = nullptr;
    qvb_err_t *e = qvb_parms_list_get_param(list, name, &node);
    if (e != nullptr) {
        if (!qvb_parms_list_check_recognized(list, name)) return e;
        // The lookup error is dropped here because the name is recognized, and the call then
        // counts as a success.
        qvb_err_free(e);
        if (hint)
            msg_print(
                125908, 52000, MSG_DEST_STDERR | MSG_DEST_LOG,
                "The parameter '%s' is being ignored. Check the administration guide for the current list of "
                "supported parameters.\n",
                STX_KIND_TEXT, name);
        else
            msg_print(141540, 51000, MSG_DEST_STDERR | MSG_DEST_LOG, "The parameter '%s' is being ignored.\n",
                      STX_KIND_TEXT, name);
        return nullptr;
    }
    // Has to come before the overwrite, which would replace the value without asking. In the
    // overwrite mode the latest value wins.
    if (list->mode == QVB_PARMS_LIST_SET_ONCE && node->is_set)
        return list_error(fn, QVB_ERR_ALREADYSET, 23795, 2, "The parameter '%s' has already been set.", name);
    return qvb_parms_list_overwrite(list, name, value);
}

qvb_err_t *qvb_parms_list_set_hinted(qvb_parms_list_t *list, const char *name, const void *value)
{
    return qvb_parms_list_set(list, name, value, 1);
}

qvb_err_t *qvb_parms_list_set_plain(qvb_parms_list_t *list, const char *name, const void *value)
{
    return qvb_parms_list_set(list, name, value, 0);
}

// Applies the attributes in order and stops at the first error that is not QVB_ERR_ALREADYSET;
// values stored before it remain.
qvb_err_t *qvb_parms_list_set_from_attrlist(qvb_parms_list_t *list, attrlist attrs)
{
    const char *fn = "qvb_parms_list_set_from_attrlist";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    for (attr *a = attrs; a != nullptr; a = a->next) {
        if (a->values == nullptr) continue;
        int type = qvb_parms_list_get_type(list, a->name);
        // Several values are allowed for a value list alone. An unknown name (type 0) passes here,
        // so that qvb_parms_list_set can decide whether it is recognized or an error.
        if (type != 0 && type != QVB_PARM_VALLIST && a->values->next != nullptr)
            return list_error(fn, QVB_ERR_MISSING, 28723, 2,
                              "The parameter '%s' cannot have more than one value.", a->name);
        // The pointer must fit the type: the setter for a value list reads a vallist, the others a
        // text, so here the first value's text.
        const void *value =
            type == QVB_PARM_VALLIST ? (const void *)a->values : (const void *)a->values->text;
        qvb_err_t *e = qvb_parms_list_set_hinted(list, a->name, value);
        if (e == nullptr) continue;
        if (e->code == QVB_ERR_NOPARAM) {
            qvb_err_free(e);
            return list_error(fn, QVB_ERR_NOPARAM, 72422, 2, "The parameter '%s' is not supported.", a->name);
        }
        // In set-once mode the value set first is kept silently. Loading one attribute list after
        // another thus gives the earlier one priority: with X=1 and then X=2, X stays 1.
        if (e->code == QVB_ERR_ALREADYSET) {
            qvb_err_free(e);
            continue;
        }
        return e;
    }
    return nullptr;
}

qvb_err_t *qvb_parms_list_to_attrlist(qvb_parms_list_t *list, attrlist *attrs_out, int only_set)
{
    const char *fn = "qvb_parms_list_to_attrlist";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (attrs_out == nullptr)
        return list_error(fn, QVB_ERR_MISSING, 30416, 2, "The 'attrs_out' parameter is NULL.");
    for (qvb_parms_list_t *n = list->next; n != nullptr; n = n->next) {
        qvb_parm_t *p = n->parm;
        // Skips entries without a value, such as an unset time, and with only_set also those that
        // just hold their default.
        if ((only_set && !n->is_set) || p->value == nullptr) continue;
        if (p->type == QVB_PARM_STRING && *(const char *)p->value == 0) continue;
        // Handed over as a list, since qvb_parm_get_string refuses to convert one.
        if (p->type == QVB_PARM_VALLIST) {
            attrlist_setlist(attrs_out, p->name, (vallist)p->value);
            continue;
        }
        char *text = nullptr;
        // Read by name through the list, so an alias appears under its own name with the value of
        // its target. After an error attrs_out keeps what was added before.
        if (qvb_err_t *e = qvb_parms_list_get_string(list, p->name, &text)) return e;
        // text is null when an alias leads to an empty string; no attribute is written then.
        if (text != nullptr) attrlist_add(attrs_out, p->name, text);
        free(text);
    }
    return nullptr;
}

qvb_err_t *qvb_parms_list_putenv(qvb_parms_list_t *list, const char *name)
{
    const char *fn = "qvb_parms_list_putenv";
    if (qvb_err_t *e = qvb_parms_list_check(list)) return e;
    if (name == nullptr) return list_error(fn, QVB_ERR_MISSING, 18293, 0, "The 'name' parameter is NULL.");
    // Looked up first so that an unknown name is reported by this function and not as a failed
    // read.
    if (qvb_parms_list_get_type(list, name) == 0)
        return list_error(fn, QVB_ERR_NOPARAM, 23792, 0, "The name '%s' is not a valid parameter.", name);
    char *text = nullptr;
    if (qvb_err_t *e = qvb_parms_list_get_string(list, name, &text)) return e;
    // text is null for an empty string, so a callback has to accept null. It is freed right after
    // the call, so the callback must not keep the pointer.
    qvb_err_t *e = Putenv_callback(name, text);
    free(text);
    return e;
}

qvb_err_t *qvb_parms_putenv(const char *name, const char *value)
{
    // A null value becomes an empty one: name "X" with null gives the entry "X=".
    std::string entry = std::string(name != nullptr ? name : "") + "=" + (value != nullptr ? value : "");
    // The environment keeps a copy of its own: a text it converts from UTF-8
    // would otherwise leave the caller's buffer to no one.
    if (kp_putenv2(entry.c_str()) == 0) return nullptr;
    return list_error("qvb_parms_putenv", QVB_ERR_SYSTEM, 62967, 0,
                      "We could not put '%s' in the environment.", entry.c_str());
}
