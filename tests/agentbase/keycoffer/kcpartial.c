/*
** A store library that lacks one function (KC_OMIT names it), for the
** binding's refusal: it keeps the handle cell as the real library does and
** exports every other name with a body that refuses.
*/
#include <stdlib.h>

#define KC_OMIT_internal_kcf_importData 1
#define KC_OMIT_internal_kcf_setKeycofferMode 2

#define KC_REFUSE(name)                                                                                      \
    int name(void)                                                                                           \
    {                                                                                                        \
        return -1;                                                                                           \
    }

int internal_setHandle(void **app, void *handle)
{
    if (app == NULL) return -1;
    if (handle == NULL) {
        free(app[1]);
        app[1] = NULL;
        return 0;
    }
    if (app[1] != NULL) return -1;
    void **cell = malloc(sizeof(void *));
    if (cell == NULL) return -1;
    *cell = handle;
    app[1] = cell;
    return 0;
}

int internal_getHandle(void **app, void **handle)
{
    if (app == NULL || app[1] == NULL) return -1;
    *handle = *(void **)app[1];
    return 0;
}

KC_REFUSE(internal_kcf_getErrorMessage)
KC_REFUSE(internal_kcf_shredString)
KC_REFUSE(internal_kcf_shredBuffer)
KC_REFUSE(internal_kcf_free)
KC_REFUSE(internal_kcf_containsItem)
KC_REFUSE(internal_kcf_createItem)
KC_REFUSE(internal_kcf_retrieveItem)
KC_REFUSE(internal_kcf_getItemLength)
KC_REFUSE(internal_kcf_getItem)
KC_REFUSE(internal_kcf_updateItem)
KC_REFUSE(internal_kcf_removeItem)
KC_REFUSE(internal_kcf_getLibraryVersion)
KC_REFUSE(internal_kcf_create)
KC_REFUSE(internal_kcf_open)
KC_REFUSE(internal_kcf_close)
KC_REFUSE(internal_kcf_getKeycofferId)
KC_REFUSE(internal_kcf_getKeycofferMode)
#if KC_OMIT != KC_OMIT_internal_kcf_setKeycofferMode
KC_REFUSE(internal_kcf_setKeycofferMode)
#endif
KC_REFUSE(internal_kcf_setKeycofferPassphrasePolicy)
KC_REFUSE(internal_kcf_getKeycofferPassphrasePolicy)
KC_REFUSE(internal_kcf_getKeycofferProperty)
KC_REFUSE(internal_kcf_addInstance)
KC_REFUSE(internal_kcf_removeInstance)
KC_REFUSE(internal_kcf_listInstances)
KC_REFUSE(internal_kcf_getSSVMinThreshold)
KC_REFUSE(internal_kcf_getSSVMaxThreshold)
KC_REFUSE(internal_kcf_setSSVThreshold)
KC_REFUSE(internal_kcf_setSSVThresholds)
KC_REFUSE(internal_kcf_registerStableValueProvider)
KC_REFUSE(internal_kcf_registerSVInstanceNameProvider)
KC_REFUSE(internal_kcf_registerCryptoProvider)
KC_REFUSE(internal_kcf_changePassphrase)
KC_REFUSE(internal_kcf_reKey)
KC_REFUSE(internal_kcf_registerIOHandlers)
KC_REFUSE(internal_kcf_changeKeycofferPassphrasePolicy)
KC_REFUSE(internal_kcf_setTraceCallback)
KC_REFUSE(internal_kcf_createContext)
KC_REFUSE(internal_kcf_freeContext)
#if KC_OMIT != KC_OMIT_internal_kcf_importData
KC_REFUSE(internal_kcf_importData)
#endif
