// Seeds of the dispatcher target, made by our own encoders: reply envelopes
// of several opcodes (with status items, nested records, opcode 28's single
// record), opcode arguments, and the service and end-of-request records.
#include "bxr/lib/dispatcher/disp_proto.h"
#include "fuzz/seedenc.h"
#include "liblocal/kp_alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

using kpseed::enc;
using kpseed::putfn;

errinfo *error(int code, const char *text)
{
    errinfo *e = static_cast<errinfo *>(xcalloc(1, sizeof(errinfo)));
    e->code = code;
    e->text = xstrdup(text);
    return e;
}

disp_full_status *status(int s)
{
    disp_full_status *f = static_cast<disp_full_status *>(xcalloc(1, sizeof *f));
    f->status = s;
    f->id = {0x1234567, 9};
    f->ints = static_cast<disp_status_ints *>(xcalloc(1, sizeof(disp_status_ints)));
    f->ints->m3 = 3;
    f->items = static_cast<disp_status_item *>(xcalloc(1, sizeof(disp_status_item)));
    f->items->m1 = xstrdup("step");
    f->items->next = static_cast<disp_status_item *>(xcalloc(1, sizeof(disp_status_item)));
    f->items->next->m6 = -5;
    attrlist_add(&f->attrs, "k", "v");
    if (s == DISP_STATUS_FAILED) f->err = error(35000, "job broke");
    return f;
}

disp_op25_ret *op25(const char *pool)
{
    auto *r = static_cast<disp_op25_ret *>(disp_common_alloc(25, DISP_ST_RET));
    r->policy = xstrdup("gold");
    r->pool = xstrdup(pool);
    r->browse = 86400;
    r->retention = 31536000;
    return r;
}

std::string envelope(int op, disp_full_status *fs, void *ret, errinfo *err = nullptr)
{
    disp_ret_rpc env = {0, err, fs, ret};
    disp_set_header(&env, op, DISP_ST_RET_RPC);
    std::string s = enc(xdr_disp_ret_rpc, &env);
    disp_ret_rpc_empty(&env);
    return std::string(1, char(op)) + s;
}

} // namespace

void dispseeds(putfn put)
{
    std::vector<std::pair<std::string, std::string>> seeds; // name, bytes after the first byte
    {
        disp_op25_ret *a = op25("Default");
        a->next = op25("Other");
        a->next->err = error(33003, "record failed");
        seeds.push_back({"env-25", envelope(25, status(DISP_STATUS_FAILED), a)});
        seeds.push_back({"env-25-running", envelope(25, status(3), op25("x"))});
        seeds.push_back({"env-25-noret", envelope(25, status(1), nullptr)});
        seeds.push_back({"env-25-error", envelope(25, nullptr, nullptr, error(55000, "whole call"))});
    }
    {
        auto *r = static_cast<disp_op28_ret *>(disp_common_alloc(28, DISP_ST_RET));
        r->label = xstrdup("top");
        r->next = op25("a");
        r->next->next = op25("b");
        seeds.push_back({"env-28", envelope(28, status(1), r)});
    }
    {
        auto *r = static_cast<disp_op12_ret *>(disp_common_alloc(12, DISP_ST_RET));
        r->m3 = static_cast<disp_text_error_item *>(xcalloc(1, sizeof(disp_text_error_item)));
        r->m3->m1 = xstrdup("item");
        r->m3->m2 = error(31001, "item error");
        seeds.push_back({"env-12", envelope(12, status(1), r)});
    }
    {
        auto *r = static_cast<disp_op10_ret *>(disp_common_alloc(10, DISP_ST_RET));
        r->m5 = static_cast<disp_summary_rec *>(xcalloc(1, sizeof(disp_summary_rec)));
        r->m5->m2 = 1.5;
        r->m5->m6 = static_cast<disp_detail_rec *>(xcalloc(1, sizeof(disp_detail_rec)));
        r->m5->m6->m8 = 0xffffffffu;
        vallist_add(&r->m5->m8, "value");
        r->m5->m9 = static_cast<disp_text_values_item *>(xcalloc(1, sizeof(disp_text_values_item)));
        r->m5->m9->m1 = xstrdup("agent");
        seeds.push_back({"env-10", envelope(10, status(1), r)});
    }
    {
        auto *r = static_cast<disp_op30_ret *>(disp_common_alloc(30, DISP_ST_RET));
        r->m2 = static_cast<disp_entry_item *>(xcalloc(1, sizeof(disp_entry_item)));
        r->m2->m16 = static_cast<disp_tagged_text *>(xcalloc(1, sizeof(disp_tagged_text)));
        r->m2->m16->m3 = xstrdup("tag");
        seeds.push_back({"env-30", envelope(30, status(1), r)});
    }
    {
        auto *r = static_cast<disp_op36_ret *>(disp_common_alloc(36, DISP_ST_RET));
        r->m1 = static_cast<disp_series_rec *>(xcalloc(1, sizeof(disp_series_rec)));
        r->m1->m5 = static_cast<disp_series_item *>(xcalloc(1, sizeof(disp_series_item)));
        r->m1->m5->m7 = 2.25;
        seeds.push_back({"env-36", envelope(36, status(1), r)});
    }
    {
        auto *r = static_cast<disp_op38_ret *>(disp_common_alloc(38, DISP_ST_RET));
        r->m1 = xstrdup("six");
        r->err = error(32001, "type six");
        seeds.push_back({"env-38", envelope(38, status(2), r)});
    }
    for (auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "disp_records", s.first + (peer ? "-peer" : ""),
                std::string(1, char(0 | peer)) + s.second);
    {
        auto *p = static_cast<disp_op25_params *>(disp_common_alloc_list(3, 25));
        p->label = xstrdup("None");
        p->policy = xstrdup("gold");
        disp_id id = {0, 0};
        disp_op_args a = {25, &id, p};
        put("corpus", "disp_records", "args-25", std::string(1, '\1') + char(25) + enc(xdr_disp_op_args, &a));
        disp_common_free(p);
        auto *q = static_cast<disp_op7_params *>(disp_common_alloc_list(1, 7));
        q->m2 = static_cast<disp_op2_params *>(disp_common_alloc_list(2, 2));
        disp_op_args b = {7, &id, q};
        put("corpus", "disp_records", "args-7", std::string(1, '\1') + char(7) + enc(xdr_disp_op_args, &b));
        disp_common_free(q);
    }
    {
        disp_service_ret r = {2, const_cast<char *>("granted"), nullptr, nullptr};
        put("corpus", "disp_records", "service-ret",
            std::string(1, '\2') + '\0' + enc(xdr_disp_service_ret, &r));
        disp_err_ret e = {error(55000, "no such request")};
        put("corpus", "disp_records", "end-ret", std::string(1, '\3') + '\0' + enc(xdr_disp_err_ret, &e));
        XDR f;
        f.x_op = XDR_FREE;
        xdr_disp_err_ret(&f, &e);
        disp_service_req q = {5, nullptr};
        put("corpus", "disp_records", "service-req",
            std::string(1, '\4') + '\0' + enc(xdr_disp_service_req, &q));
    }
    // Fault inputs: an invalid opcode, a presence word of 2, a list cut after its continuation word.
    std::string env25 = seeds[0].second.substr(1);
    put("regressions", "disp_records", "opcode-43", std::string(1, '\0') + char(43) + env25);
    std::string two = env25;
    two[8 + 3] = 2;
    put("regressions", "disp_records", "presence-2", std::string(1, '\0') + char(25) + two);
    put("regressions", "disp_records", "cut",
        std::string(1, '\0') + char(25) + env25.substr(0, env25.size() / 2));
}
