// Server-independent run attributes as a run receives them: NAME=VALUE
// entries, each ended by a NUL (the form of the -a pairs and of the
// environment). The connection lists of every user kind and system, the
// object-storage settings, the client information text and the virtual-disk
// checks are read from them; none of this may load the appliance library.
// Every value of a built list comes from the run or is one of the switches'
// words, a failed object-storage check names its setting, and the client
// information text keeps its form and bound.
#include "bxr/lib/storage/zqsi.h"
#include "fuzz/fuzzinput.h"

#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

attrlist read_run(kpfuzz::input &in)
{
    attrlist run = nullptr;
    while (in.left() > 0) {
        std::string entry = in.text();
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        attrlist_set(&run, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
    }
    return run;
}

int msgnum(errinfo *e)
{
    int n = e != nullptr ? e->stx.msgnum : 0;
    err_free(e);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    attrlist run = read_run(in);
    std::set<std::string> values = {"Yes", "No", "True"};
    for (attr *a = run; a != nullptr; a = a->next)
        for (val *v = a->values; v != nullptr; v = v->next)
            values.insert(v->text);

    for (int kind : {1, 2, 3, 7, 8, 9}) {
        for (int secondary : {0, 1}) {
            attrlist conn = nullptr;
            errinfo *e = zq_get_connect_bxrattrs(run, secondary, kind, &conn);
            kpfuzz::check(run != nullptr ? e == nullptr : msgnum(e) == 116366, "the list builder's result");
            if (run != nullptr) err_free(e);
            kpfuzz::check(kind != 8 && kind != 9 ? true : conn == nullptr, "other kinds build nothing");
            for (attr *a = conn; a != nullptr; a = a->next)
                for (val *v = a->values; v != nullptr; v = v->next)
                    kpfuzz::check(values.count(v->text) == 1, "every value comes from the run");
            if (run != nullptr && (kind == 1 || kind == 2)) {
                const char *fc = attrlist_getvalue(conn, "enable fibre channel");
                kpfuzz::check(fc != nullptr && (strcmp(fc, "Yes") == 0 || strcmp(fc, "No") == 0),
                              "the fibre-channel switch is Yes or No");
            }
            if (kind == 2) {
                // A complete list would log in to its host: only lists that stop at the checks are pinged.
                const char *host = attrlist_getvalue(conn, "zq vdisk host");
                bool complete = (zqsi_given(host) || zqsi_given(attrlist_getvalue(conn, "hosts"))) &&
                                zqsi_given(attrlist_getvalue(conn, "zq vdisk username")) &&
                                zqsi_given(attrlist_getvalue(conn, "zq vdisk password"));
                if (!complete) {
                    int m = msgnum(zqvdisk_ping_device(conn));
                    kpfuzz::check(m >= 134725 && m <= 134727, "the virtual-disk ping ends in its own checks");
                }
            }
            attrlist_free(conn);
        }
    }

    zqcl_object_config oc;
    zqcl_proxy proxy;
    errinfo *e = zq_si_get_object_config(run, &oc, &proxy);
    if (e == nullptr) {
        kpfuzz::check(zqsi_given(oc.bucket) && zqsi_given(oc.target_path) && zqsi_given(oc.provider) &&
                          zqsi_given(oc.storage_class),
                      "accepted settings hold their required values");
        kpfuzz::check(oc.proxy == &proxy && proxy.host != nullptr, "the proxy settings are filled");
    } else {
        kpfuzz::check(e->stx.msgnum == 102114 && e->text != nullptr && strstr(e->text, "Cloud") != nullptr,
                      "a refused setting is named");
        err_free(e);
    }

    attrlist built = nullptr;
    e = zq_si_build_connect_attrs(&built, run);
    kpfuzz::check(run != nullptr ? e == nullptr : msgnum(e) == 0, "the primary list is built");
    if (run != nullptr) err_free(e);
    zq_si_add_cloud_attrs(run, &built);
    attrlist_free(built);

    char *info = build_zq_client_info(attrlist_getvalue(run, "BXR_ZQ_CLIENT_INFO"),
                                      attrlist_getvalue(run, "TRACE_ID"), attrlist_getvalue(run, "JOB_ID"));
    kpfuzz::check(info != nullptr && strncmp(info, "6|", 2) == 0 && strlen(info) <= 1023,
                  "the client information keeps its form and bound");
    free(info);
    kpfuzz::check(bq_zqcl_get_instance() == -1, "no library was loaded");
    attrlist_free(run);
    return 0;
}
