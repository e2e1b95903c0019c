// udirelem: the container's element with its named attributes.
#include "quillet/container/udirelem.h"

namespace {
const char *const endobjresult_name = "ORUVEL.endobj_result";
}

udirelem::udirelem(const DIRELEM &element) : DIRELEM(element), attrs(32, true), tag(0) {}

udirelem::~udirelem() {}

void udirelem::setendobjresult(int result)
{
    if (result != 0) attrs.setulong(endobjresult_name, (uint64_t)(uint32_t)result);
}

int udirelem::getendobjresult() const
{
    uint64_t value = 0;
    if (!attrs.getulong(endobjresult_name, value)) return 0;
    return (int)value;
}

void udirelem::setmetadata(int type, int64_t number)
{
    attrs.setbytes("ORUVEL.metadata", ustring::sprintf("%d", type));
    attrs.setbytes("ORUVEL.metadatanum", ustring::sprintf("%lld", (long long)number));
}
