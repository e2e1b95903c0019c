/*
** The passphrase complexity test and the policy calls of the interface.
*/
#include "keycoffer/core/passphrase_policy.h"

#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/cse/cse_platform.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <vector>

namespace
{

const char k_specials[] = "!@#$%^&*()_-+=~{}[]<>?/`:;',.|\\\"";
static_assert(sizeof k_specials == 33, "32 special characters");

bool valid_policy(const kcf_passphrasePolicy *p)
{
    if (!p || p->minimumLength < 0 || p->maximumLength < 0) return false;
    if (p->maximumLength != 0 && p->maximumLength < p->minimumLength) return false;
    for (int32_t flag : {p->specialRequired, p->digitAndLetterRequired, p->mixedCaseRequired})
        if (static_cast<uint32_t>(flag) > 1) return false;
    return true;
}

/* Wide characters of text in the thread's current locale; -2 when it does not convert. */
int widen(const char *text, std::vector<wchar_t> &out)
{
    if (!text) return -2;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    const char *from = text;
    size_t n = mbsrtowcs(nullptr, &from, 0, &state);
    if (n == static_cast<size_t>(-1)) return -2;
    try {
        out.assign(n + 1, L'\0');
    } catch (...) { // the failure is carried: -1
        return -1;
    }
    memset(&state, 0, sizeof state);
    from = text;
    if (mbsrtowcs(out.data(), &from, n + 1, &state) == static_cast<size_t>(-1)) return -2;
    out.resize(n);
    return 0;
}

int classify(const char *passphrase, const kcf_passphrasePolicy *policy, locale_t loc)
{
    std::vector<wchar_t> specials, text;
    int status = widen(k_specials, specials);
    if (status == 0) status = widen(passphrase, text);
    if (status != 0) return status;
    size_t n = text.size();
    if (n < static_cast<size_t>(policy->minimumLength)) return 0;
    if (policy->maximumLength > 0 && n > static_cast<size_t>(policy->maximumLength)) return 0;
    if (n == 0 && (policy->specialRequired || policy->digitAndLetterRequired)) return 0;
    bool upper = false, lower = false, digit = false, special = false;
    for (wchar_t c : text) {
        if (iswspace_l(static_cast<wint_t>(c), loc)) return 0;
        if (iswupper_l(static_cast<wint_t>(c), loc))
            upper = true;
        else if (iswlower_l(static_cast<wint_t>(c), loc))
            lower = true;
        else if (iswdigit_l(static_cast<wint_t>(c), loc))
            digit = true;
        else if (std::find(specials.begin(), specials.end(), c) != specials.end())
            special = true;
        else
            return 0;
    }
    if (policy->specialRequired && !special) return 0;
    if (policy->digitAndLetterRequired && (!digit || !(upper || lower))) return 0;
    if (policy->mixedCaseRequired) return upper && lower ? 1 : 0;
    return 1;
}

} // namespace

extern "C" {

int csp_verifyPassword(const char *passphrase, const kcf_passphrasePolicy *policy)
{
    if (!policy) return -1;
    // The environment's locale for this thread and this call only: setting the
    // process's locale would change the number and date forms of the program
    // that loaded us under its other threads.
    locale_t loc = newlocale(LC_ALL_MASK, "", nullptr);
    if (!loc) loc = duplocale(uselocale(nullptr));
    if (!loc) return -1;
    locale_t previous = uselocale(loc);
    int result = classify(passphrase, policy, loc);
    uselocale(previous);
    freelocale(loc);
    return result;
}

const char *csp_getSpecialCharacters(void)
{
    return k_specials;
}

int internal_main_checkPassphraseWithUserPolicy(store_state *state, const char *passphrase)
{
    if (!state) return -1;
    kcf_passphrasePolicy policy = {state->minPassphraseLength, state->maxPassphraseLength,
                                   state->specialRequired, state->digitAndLetterRequired,
                                   state->mixedCaseRequired};
    return csp_verifyPassword(passphrase, &policy);
}

int internal_kcf_setKeycofferPassphrasePolicy(kcf_context *context, const kcf_passphrasePolicy *policy)
{
    const char *self = "internal_kcf_setKeycofferPassphrasePolicy";
    KCF_TRACE(self, "Entering");
    if (!valid_policy(policy)) return KCF_INVALID_ARGS;
    void *cell = nullptr;
    if (getContextData(context, 0, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (state->open) {
        status = KCF_INVALID_HANDLE;
    } else {
        state->minPassphraseLength = policy->minimumLength;
        state->maxPassphraseLength = policy->maximumLength;
        state->specialRequired = policy->specialRequired;
        state->digitAndLetterRequired = policy->digitAndLetterRequired;
        state->mixedCaseRequired = policy->mixedCaseRequired;
    }
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting");
    return status;
}

int internal_kcf_getKeycofferPassphrasePolicy(kcf_store *store, kcf_passphrasePolicy *policy)
{
    const char *self = "internal_kcf_getKeycofferPassphrasePolicy";
    KCF_TRACE(self, "Entering");
    void *cell = nullptr;
    if (!policy || getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (state->passphraseGiven != 1) {
        status = -53;
    } else {
        *policy = kcf_passphrasePolicy{state->minPassphraseLength, state->maxPassphraseLength,
                                       state->specialRequired, state->digitAndLetterRequired,
                                       state->mixedCaseRequired};
    }
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting");
    return status;
}

int internal_kcf_changeKeycofferPassphrasePolicy(kcf_store *store, const kcf_passphrasePolicy *policy)
{
    const char *self = "internal_kcf_changeKeycofferPassphrasePolicy";
    KCF_TRACE(self, "Entering");
    if (!valid_policy(policy)) return KCF_INVALID_ARGS;
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (state->passphraseGiven != 1) status = -53;
    // The file's copy first, so that the write loses nothing another process stored.
    if (status == KCF_OK && !state->inMemory) status = internal_main_UpdateCache(state, 1, nullptr);
    if (status == KCF_OK) {
        state->minPassphraseLength = policy->minimumLength;
        state->maxPassphraseLength = policy->maximumLength;
        state->specialRequired = policy->specialRequired;
        state->digitAndLetterRequired = policy->digitAndLetterRequired;
        state->mixedCaseRequired = policy->mixedCaseRequired;
        status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) KCF_TRACE(self, "Exiting with error: %d", status);
    }
    cse_unlockMutex(state->lock);
    if (status == KCF_OK) KCF_TRACE(self, "Exiting");
    return status;
}

} // extern "C"
