// A resource database on the authentication stand-in: resources kept in
// memory, getids by query match, retrieve with the wanted attributes,
// update by identifier; scripted failures of any procedure; served as
// program 390109 version 2 (the server) or 390113 version 1 (a local agent).
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/support/authsvc.h"

#include <map>
#include <memory>
#include <mutex>
#include <string.h>
#include <vector>

namespace kptest
{

class resdb_standin
{
  public:
    resdb_standin(uint32_t prog = 390109, uint32_t vers = 2) : svc_(new auth_standin(prog, vers))
    {
        svc_->rap_hook = [this](uint32_t proc, void *args, SVCXPRT *xprt) { return serve(proc, args, xprt); };
    }
    ~resdb_standin()
    {
        svc_.reset();
        for (auto &r : res_)
            attrlist_free(r.res_attrs);
    }
    void route() const { svc_->route(); }
    auth_standin &auth() { return *svc_; }
    // Adds a resource: (name, values) pairs.
    void add(std::vector<std::pair<std::string, std::vector<std::string>>> attrs)
    {
        resource r;
        memset(&r, 0, sizeof r);
        for (auto &a : attrs) {
            if (a.second.empty()) attrlist_add(&r.res_attrs, a.first.c_str(), nullptr);
            for (auto &v : a.second)
                attrlist_add(&r.res_attrs, a.first.c_str(), v.c_str());
        }
        std::lock_guard<std::mutex> g(m_);
        r.res_id.rid_bytes[0] = (uint8_t)(res_.size() + 1);
        r.res_id.rid_seq = 1;
        res_.push_back(r);
    }
    // The next call of proc fails with code (a RAP error reply).
    void fail_next(uint32_t proc, int code)
    {
        std::lock_guard<std::mutex> g(m_);
        fail_[proc].push_back(code);
    }
    int calls(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(m_);
        return count_[proc];
    }
    // The sequence numbers the update requests carried, in order.
    std::vector<uint32_t> update_seqs()
    {
        std::lock_guard<std::mutex> g(m_);
        return update_seqs_;
    }
    std::string value(size_t index, const char *name)
    {
        std::lock_guard<std::mutex> g(m_);
        const char *v = attrlist_getvalue(res_.at(index).res_attrs, name);
        return v ? v : "";
    }

  private:
    bool serve(uint32_t proc, void *args, SVCXPRT *xprt)
    {
        std::lock_guard<std::mutex> g(m_);
        count_[proc]++;
        errinfo err;
        memset(&err, 0, sizeof err);
        std::string etext;
        enum_t status = RAP_OK;
        auto &f = fail_[proc];
        if (!f.empty()) {
            err.code = f.front();
            f.erase(f.begin());
            etext = "resource stand-in error " + std::to_string(err.code);
            err.text = const_cast<char *>(etext.c_str());
            status = RAP_FAILED;
        }
        if (proc == RAPPROC_GETIDS) {
            auto *a = (RAPPROC_GETIDS_args *)args;
            getids_reply r;
            memset(&r, 0, sizeof r);
            r.status = status, r.err = err;
            residlist *head = nullptr, **tail = &head;
            uint32_t n = 0;
            for (auto &res : res_)
                if (status == RAP_OK && n < a->max && query_match(a->query, res.res_attrs)) {
                    *tail = resid_new(&res.res_id);
                    tail = &(*tail)->next;
                    n++;
                }
            r.ids = head;
            __krzm_svc_sendreply(xprt, xdr_untyped<getids_reply, xdr_getids_reply>, &r);
            residlist_free(head);
            return true;
        }
        if (proc == RAPPROC_RETRIEVE) {
            auto *a = (RAPPROC_RETRIEVE_args *)args;
            retrieve_reply r;
            memset(&r, 0, sizeof r);
            r.status = status, r.err = err;
            reslist *head = nullptr;
            for (residlist *id = a->ids; status == RAP_OK && id != nullptr; id = id->next)
                for (auto &res : res_)
                    if (resnum_cmp(&res.res_id, &id->ril_id) == 0) {
                        attrlist out =
                            a->wanted ? attrlist_copy(a->wanted, res.res_attrs) : attrlist_dup(res.res_attrs);
                        resource tmp{out, res.res_id};
                        reslist_add(&head, &tmp);
                    }
            r.list = head;
            __krzm_svc_sendreply(xprt, xdr_untyped<retrieve_reply, xdr_retrieve_reply>, &r);
            reslist_free(head);
            return true;
        }
        if (proc == RAPPROC_UPDATE) {
            auto *a = (RAPPROC_RES_args *)args;
            update_seqs_.push_back((uint32_t)a->res->res_id.rid_seq);
            update_reply r;
            memset(&r, 0, sizeof r);
            r.status = status, r.err = err;
            for (auto &res : res_)
                if (status == RAP_OK && resnum_cmp(&res.res_id, &a->res->res_id) == 0) {
                    attrlist_free(res.res_attrs);
                    res.res_attrs = attrlist_dup(a->res->res_attrs);
                    res.res_id.rid_seq++;
                    r.id = res.res_id;
                }
            __krzm_svc_sendreply(xprt, xdr_untyped<update_reply, xdr_update_reply>, &r);
            return true;
        }
        if (proc == RAPPROC_CREATE) {
            auto *a = (RAPPROC_RES_args *)args;
            create_reply r;
            memset(&r, 0, sizeof r);
            r.status = status, r.err = err;
            if (status == RAP_OK) {
                resource n;
                memset(&n, 0, sizeof n);
                n.res_attrs = attrlist_dup(a->res->res_attrs);
                n.res_id.rid_bytes[0] = (uint8_t)(res_.size() + 1);
                n.res_id.rid_seq = 1;
                res_.push_back(n);
                r.res = n;
            }
            __krzm_svc_sendreply(xprt, xdr_untyped<create_reply, xdr_create_reply>, &r);
            return true;
        }
        return false;
    }
    std::unique_ptr<auth_standin> svc_;
    std::mutex m_;
    std::vector<resource> res_;
    std::map<uint32_t, std::vector<int>> fail_;
    std::map<uint32_t, int> count_;
    std::vector<uint32_t> update_seqs_;
};

} // namespace kptest
