// Data-target connection and container creation of a file-based backup.
#include "quillet/run/zqrenv.h"

#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/debug.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/raw_container.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrsecret.h"

#include <stdlib.h>
#include <string.h>

zqr_params target_params(const utar_flags_info &flags)
{
    zqr_params p;
    p.libraryMemorySize = 0x4000000;
    p.queueCapacity = flags.zqr_queue_size;
    p.streamBufferSize = 0x40000;
    p.zqpInstance = flags.libzq_instance;
    p.applicationName = ustring::sprintf("Garrison %s %s", "<modulename>", "<version>");
    p.encryptionStrength = flags.zqr_encrypt_strength;
    p.secureConnection = strcmp(flags.zqr_encrypt_strength.c_str(), "NONE") != 0;
    return p;
}

bool connect_target(const utar_flags_info &flags, base_target_mgr &mgr)
{
    ustring password;
    if (char *clear = rapdecrypt(flags.zqr_password.c_str(), rap_default_key())) {
        password = ustring(clear);
        zqr_wipe(clear, strlen(clear));
        free(clear);
    }
    debug::print(
        "Initializing data target connection with the following parameters: Data target: %s; Username: "
        "%s; Appid: %s; Version: %s; Storageunit: %s",
        flags.zqr_server.c_str(), flags.zqr_user_name.c_str(), flags.app_id.c_str(),
        flags.version_number.c_str(), flags.zqr_storageunit.c_str());
    // The manager shares the text's body; wiping it here also clears the
    // manager's copy, which only the open reads.
    mgr.set_target_information(flags.zqr_server, flags.zqr_user_name, password, flags.app_id,
                               flags.version_number);
    bool ok = false;
    debug::print("Initializing the data target connection.");
    if (mgr.initialize()) {
        debug::print("Data target connection initialized successfully.");
        debug::print("Opening the data target connection.");
        ok = mgr.open();
        if (ok)
            debug::print("Data target connection opened successfully.");
        else
            mgr.deinitialize(); // else the layer stays up and a later connect cannot initialize it
    }
    password.wipe();
    return ok;
}

zqr_target_mgr *init_ZQ_ENV(const utar_flags_info &flags)
{
    debug::print("%s()", __func__);
    zqr_target_mgr *mgr = new zqr_target_mgr(target_params(flags), flags.zqr_storageunit);
    if (connect_target(flags, *mgr)) return mgr;
    delete mgr;
    return nullptr;
}

// What every container of the run carries for the appliance.
static void stamp(ucontainer::base &c, const utar_flags_info &flags, const ustring &text, int32_t handle)
{
    c.clientid = flags.clientid;
    c.zqrarg1 = flags.app_id;
    c.zqrarg2 = flags.version_number;
    c.backuppath = text;
    c.zqrhandle = handle;
}

ucontainer::basep create_target_container(int kind, const utar_flags_info &flags, base_target_mgr &mgr,
                                          unsigned containerid, const ustring &containerfile,
                                          const ustring &folder, const ustring &callertext,
                                          uint64_t expectedsize, const ustring &basepath)
{
    fileref file;
    int32_t handle = -1;
    ucontainer::base *c;
    if (kind == CONTAINER_KIND_RAW) {
        mgr.init_blockwrite(file, folder, containerfile, expectedsize, basepath, handle);
        c = new raw_container(file, 1, 2, containerid);
    } else if (kind == CONTAINER_KIND_QMSF) {
        mgr.init_write(file, containerfile, containerfile, ustring(), ustring(), {}, handle);
        c = new qmsf_container(file, 1, 2, containerid, nullptr, false);
    } else {
        return ucontainer::basep();
    }
    ucontainer::basep r(c);
    stamp(*c, flags, callertext, handle);
    return r;
}

ucontainer::basep create_next_target_container(const utar_flags_info &flags, base_target_mgr &mgr,
                                               unsigned containerid, const ustring &firstname,
                                               const ustring &secondname, const ustring &recordfolder,
                                               const ustring &name)
{
    std::map<ustring, ustring> tags;
    tags[ustring("ZQ_PLACEMENT_TAG")] = flags.zqr_tag;
    if (flags.zqr_use_copy_fwd) tags[ustring("ZQ_USECOPY_FWD")] = ustring("TRUE");
    ustring recordfile = ustring::sprintf("%s/%s.rec", recordfolder.c_str(), name.c_str());
    ustring containerpath = ustring::sprintf("/%s/%s", flags.clientid.c_str(), name.c_str());
    fileref file;
    int32_t handle = -1;
    mgr.init_write(file, secondname, firstname, recordfile, containerpath, tags, handle);
    ucontainer::basep r(new qmsf_container(file, 1, 2, containerid, nullptr, false));
    stamp(*r.get(), flags, name, handle);
    return r;
}
