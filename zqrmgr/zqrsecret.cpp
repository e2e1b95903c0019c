// The password holder of the session layer and its wipe.
#include "zqrmgr/zqrsecret.h"

#include "quillet/base/memman.h"

#include <string.h>

void zqr_wipe(void *p, size_t n)
{
    if (p && n) explicit_bzero(p, n);
}

zqr_secret::zqr_secret(const char *text, size_t n) : m_Bytes(nullptr), m_Length(n)
{
    m_Bytes = (char *)memman::getspace(n + 1, "zqr_secret");
    if (n) memcpy(m_Bytes, text, n);
    m_Bytes[n] = 0;
}

zqr_secret::~zqr_secret()
{
    zqr_wipe(m_Bytes, m_Length + 1);
    memman::freespace(m_Bytes, m_Length + 1, "zqr_secret");
}

MEMMAN_POOLED(zqr_secret)

zqr_secretp zqr_make_secret(const char *text)
{
    if (!text || !*text) return zqr_secretp();
    return zqr_secretp(new zqr_secret(text, strlen(text)));
}
