// Seeds of the user access list target: lists of every entry form, as an
// administrator would write them, one value a line.
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

void userlistseeds(putfn put)
{
    static const struct {
        const char *name;
        const char *list;
    } seeds[] = {
        {"names", "alice\nops\n*\n"},
        {"user-host", "alice@h1\nh2/bob\n'carol'@\"h*\"\n"},
        {"netgroup", "&staff\nalice\n"},
        {"directives", "#LogAccessDeny\n#TRACE\n#LogAccessGrant\nbob@*\n"},
        {"attribute-form", "user=alice,host=h1\ngroup=op*&domain=corp\nalice/h1@corp\nisroot\n"},
        {"windows", "domaintype=win*,domainsid=S-1-5-21-9\nusersid=S-1-5-21-9-*\ndomainpdc=pdc1\n"},
        {"instance", "bqinstancename=prod*\nbqinstname=test\n"},
        {"bad", "alice\t@h1\nuser =alice\nhost=\n&\n"},
    };
    for (const auto &s : seeds)
        put("corpus", "userlist", s.name, s.list);
}
