/*
** One dispatcher request from its first call to its end: the poll delays,
** the time-out against the request clock, the reply check that composes the
** failure text, and the messages of the dispatcher to the user.
*/
#include "bxr/lib/dispatcher/disp_common_intf.h"

#include "bxr/lib/dispatcher/disp_intf.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

int64_t real_now()
{
    return (int64_t)kp_time(nullptr);
}

void real_sleep(unsigned int ms)
{
    kp_thread_sleep(ms);
}

disp_clock_methods clock_methods = {real_now, real_sleep};

const size_t TEXT_MAX = 1023;

errinfo *bad_params()
{
    return msg_create(98721, 55000, "Dispatcher: invalid parameters from user on client side");
}

// Every reply record of a list with its type: by next, and through opcode 28's
// next into the opcode 25 records it holds.
template <class F> void walk(const void *rec, const disp_desc *d, F visit)
{
    while (rec != nullptr && d != nullptr) {
        visit(rec, d);
        if (d->next_off == DISP_NO_NEXT) return;
        const void *next = *reinterpret_cast<void *const *>(static_cast<const char *>(rec) + d->next_off);
        if (!d->own_next) d = d->held;
        rec = next;
    }
}

const errinfo *record_error(const void *rec, const disp_desc *d)
{
    return d->err_off == DISP_NO_NEXT
               ? nullptr
               : *reinterpret_cast<errinfo *const *>(static_cast<const char *>(rec) + d->err_off);
}

const char *text_of(const errinfo *e)
{
    return e->text && *e->text ? e->text : "?";
}

// Records of service type 6 carry no label.
bool has_label(int opcode)
{
    return disp_service_type_of(opcode) != 6;
}

void stamp_params(void *params, int opcode)
{
    const disp_desc *d = disp_common_table[opcode].params;
    for (void *r = params; r != nullptr;
         r = *reinterpret_cast<void **>(static_cast<char *>(r) + d->next_off)) {
        disp_set_header(r, opcode, DISP_ST_PARAMS);
        if (has_label(opcode)) {
            char **label = reinterpret_cast<char **>(static_cast<char *>(r) + d->label_off);
            if (*label == nullptr || **label == '\0') {
                free(*label);
                *label = xstrdup("None");
            }
        }
    }
}

// The request's clock ran past its time-out.
errinfo *timed_out(int64_t start, int32_t timeout)
{
    if (clock_methods.now_fn() - start > (int64_t)timeout)
        return msg_create(107888, 52000, "Dispatcher: Request timed out\n");
    return nullptr;
}

bool finished(const disp_ret_rpc *env)
{
    int s = env->full_status->status;
    return s == DISP_STATUS_SUCCESSFUL || s == DISP_STATUS_FAILED;
}

// Checks, stamps, the client and the first call into env.
errinfo *first_call(const char *server, int opcode, void *params, disp_ret_rpc *env, CLIENT **clnt)
{
    stamp_params(params, opcode);
    errinfo *e = disp_get_clnt(server, disp_service_type_of(opcode), clnt);
    if (e != nullptr) return e;
    disp_id zero = {0, 0};
    return disp_common_check_reply(*clnt, clntdisp_op_1(opcode, &zero, params, *clnt, env));
}

disp_ret_rpc *new_envelope(int opcode)
{
    disp_ret_rpc *env = static_cast<disp_ret_rpc *>(xcalloc(1, sizeof *env));
    disp_set_header(env, opcode, DISP_ST_RET_RPC);
    return env;
}

} // namespace

void disp_set_clock(const disp_clock_methods *m)
{
    clock_methods.now_fn = m && m->now_fn ? m->now_fn : real_now;
    clock_methods.sleep_fn = m && m->sleep_fn ? m->sleep_fn : real_sleep;
}

unsigned int disp_next_delay(unsigned int prev)
{
    if (prev == 0) return 100;
    unsigned int d = prev + prev / 2;
    if (d < 100) d = 100;
    if (d > 20000 || d < prev) d = 20000;
    return d;
}

errinfo *disp_common_check_reply(CLIENT *clnt, const disp_ret_rpc *res)
{
    if (res == nullptr) return clnt ? clnt_geterrinfo(clnt, nullptr) : bad_params();
    if (res->err != nullptr) return err_dup(res->err);
    if (res->full_status == nullptr)
        return msg_create(98722, 55000, "Dispatcher: received invalid \"full_status\" from bxrdispd");
    if (res->ret == nullptr)
        return msg_create(98723, 55000, "Dispatcher: received invalid \"ret\" from bxrdispd");
    if (res->full_status->status != DISP_STATUS_FAILED) return nullptr;
    std::string text;
    if (res->full_status->err != nullptr) text = std::string(text_of(res->full_status->err)) + "; ";
    int code = 0;
    bool first = true;
    walk(res->ret, disp_common_table[disp_get_opcode(res)].ret, [&](const void *rec, const disp_desc *d) {
        const errinfo *e = record_error(rec, d);
        if (e == nullptr) return;
        if (!first) text += "; ";
        first = false;
        text += text_of(e);
        if (ERR_CODE_SEVERITY(e->code) > ERR_CODE_SEVERITY(code)) code = e->code;
    });
    if (text.size() > TEXT_MAX) text.resize(TEXT_MAX);
    return msg_create(0, code, "%s", STX_KIND_TEXT, text.c_str());
}

errinfo *disp_common_end_request(const char *server, const disp_id *id, int opcode)
{
    if (!DISP_CHECK(disp_is_valid_id(id))) return msg_create(98724, 55000, "Dispatcher: invalid id");
    if (!disp_is_valid_opcode(opcode)) return bad_params();
    CLIENT *c = nullptr;
    errinfo *e = disp_get_clnt(server, disp_service_type_of(opcode), &c);
    if (e != nullptr) return e;
    disp_id copy = *id;
    disp_err_ret res;
    if (clntdisp_end_request_1(&copy, c, &res) == nullptr) {
        struct rpc_err re;
        memset(&re, 0, sizeof re);
        CLNT_GETERR(c, &re);
        if (re.re_status == RPC_TIMEDOUT) return msg_create(98725, 55000, "Dispatcher: RPC timout error");
        return clnt_geterrinfo(c, nullptr);
    }
    if (res.err != nullptr) e = err_dup(res.err);
    __krzm_xdr_free(xdr_untyped<disp_err_ret, xdr_disp_err_ret>, &res);
    return e;
}

errinfo *disp_common_request(const char *server, int opcode, int32_t timeout, void *params, void **ret,
                             int end)
{
    int64_t start = clock_methods.now_fn();
    if (!DISP_CHECK(params != nullptr && ret != nullptr && *ret == nullptr) ||
        !DISP_CHECK(disp_is_valid_opcode(opcode)))
        return bad_params();
    disp_ret_rpc *env = new_envelope(opcode);
    CLIENT *c = nullptr;
    disp_id id = {0, 0};
    errinfo *err = first_call(server, opcode, params, env, &c);
    bool done = false;
    // The identifier of any reply that names one, a failed one too, so that its end reaches the daemon.
    if (env->full_status != nullptr) id = env->full_status->id;
    if (err == nullptr) {
        err = timed_out(start, timeout);
        done = err == nullptr && finished(env);
    }
    const disp_desc *pd = disp_common_table[opcode].params;
    unsigned int delay = 0;
    while (err == nullptr && !done) {
        delay = disp_next_delay(delay);
        clock_methods.sleep_fn(delay);
        disp_ret_rpc_empty(env);
        void *poll = xcalloc(1, pd->size);
        err = disp_common_check_reply(c, clntdisp_op_1(opcode, &id, poll, c, env));
        disp_free_list(poll, pd);
        if (env->full_status != nullptr && disp_is_valid_id(&env->full_status->id)) id = env->full_status->id;
        if (err == nullptr) err = timed_out(start, timeout);
        if (err == nullptr) done = finished(env);
    }
    if (end) {
        // The request's own result stands; a failed end is only reported.
        if (errinfo *ee = disp_common_end_request(server, &id, opcode)) {
            disp_print_error(ee);
            err_free(ee);
        }
    }
    *ret = env->ret;
    env->ret = nullptr;
    disp_common_free(env);
    return err;
}

errinfo *disp_common_submit(const char *server, int opcode, void *params)
{
    if (params == nullptr || !disp_is_valid_opcode(opcode)) return bad_params();
    disp_ret_rpc *env = new_envelope(opcode);
    CLIENT *c = nullptr;
    errinfo *err = first_call(server, opcode, params, env, &c);
    disp_common_free(env);
    return err;
}

errinfo *attrlist_require_value(attrlist list, const char *name, const char **out)
{
    attr *a = attrlist_find(list, name);
    if (a == nullptr || a->values == nullptr)
        return msg_create(662, 32017, "Attribute '%s' is missing or corrupted", STX_KIND_TEXT, name);
    *out = a->values->text;
    return nullptr;
}

void disp_print(int level, const char *text)
{
    if (text == nullptr || *text == '\0') return;
    int sev = level <= 2 ? 5 : level == 3 ? 2 : level <= 8 ? 1 : 0;
    int dest = level <= 3 ? 2 : 1;
    msg_print(0, sev, dest, "Dispatcher: %s\n", STX_KIND_TEXT, text);
}

void disp_printf(int level, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    char *text = nullptr;
    i18n_vsprintf(nullptr, &text, form, ap);
    va_end(ap);
    disp_print(level, text);
    free(text);
}

void disp_print_error(const errinfo *e)
{
    disp_printf(2, "Dispatcher Error: %s", e && e->text && *e->text ? e->text : "?");
}

#define DISP_WAIT_BODY(n)                                                                                    \
    errinfo *disp_op##n##_request(const char *server, int32_t timeout, disp_op##n##_params *params,          \
                                  disp_op##n##_ret **ret)                                                    \
    {                                                                                                        \
        return disp_common_request(server, n, timeout, params, reinterpret_cast<void **>(ret), 1);           \
    }
#define DISP_SUBMIT_BODY(n)                                                                                  \
    errinfo *disp_op##n##_submit(const char *server, disp_op##n##_params *params)                            \
    {                                                                                                        \
        return disp_common_submit(server, n, params);                                                        \
    }
#define DISP_BOTH_BODIES(n) DISP_WAIT_BODY(n) DISP_SUBMIT_BODY(n)
DISP_BOTH_BODIES(7)
DISP_BOTH_BODIES(10)
DISP_BOTH_BODIES(11)
DISP_BOTH_BODIES(12)
DISP_BOTH_BODIES(13)
DISP_BOTH_BODIES(15)
DISP_BOTH_BODIES(17)
DISP_BOTH_BODIES(18)
DISP_BOTH_BODIES(19)
DISP_BOTH_BODIES(21)
DISP_BOTH_BODIES(22)
DISP_BOTH_BODIES(23)
DISP_BOTH_BODIES(24)
DISP_BOTH_BODIES(26)
DISP_BOTH_BODIES(28)
DISP_BOTH_BODIES(29)
DISP_BOTH_BODIES(30)
DISP_BOTH_BODIES(31)
DISP_BOTH_BODIES(36)
DISP_BOTH_BODIES(37)
DISP_BOTH_BODIES(40)
DISP_BOTH_BODIES(41)
DISP_BOTH_BODIES(42)
DISP_SUBMIT_BODY(6)
DISP_SUBMIT_BODY(20)
DISP_WAIT_BODY(25)
