// The appliance option table and the choice of trace destinations.
#include "quillet/options/zqr_config_flags.h"

#include "quillet/base/memman.h"
#include "quillet/options/optiontable.h"

using optiontable::add;

zqr_config_flags::zqr_config_flags()
    : zqr_port(0), zqr_quoralink(false), zqr_queue_size(0), zqr_pool_size_mb(0), zqr_delta_timestamp(0),
      zqr_repl_max_parallel_streams(0), zqr_repl_slicesize_factor(0), zqr_repl_slicing_factor(0),
      zqr_repl_optimization_factor(0), zqr_repl_method_control(0), zqr_fc_transport(false),
      zqr_compressed_restore(false), zqr_auth_mode(0), zqr_auth_enabled(false),
      zqr_parallel_restore_enable(false), zqr_parallel_restore_optimize(false),
      zqr_parallel_restore_multitask(false), zqr_vm_segmentation_mode(0), zqr_connection_time_watermark(0),
      zqr_use_copy_fwd(false)
{
    const ustring empty;
    add(*this, new stringflag(&zqr_tag, "zqr-tag", "Dovrel tag field.", 13, empty));
    add(*this, new stringflag(&app_id, "App-Id", "App-Id is used to construct the path in Dovrel server.", 13,
                              empty));
    add(*this, new stringflag(&version_number, "Version number",
                              "Version number is used to construct the path in Dovrel server.", 13, empty));
    add(*this, new stringflag(&zqr_server, "zqr-server", "Dovrel server name.", 13, empty), nullptr,
        {"zqraddr"});
    add(*this, new stringflag(&zqr_storageunit, "zqr-storageunit", "Dovrel storage unit path.", 13, empty));
    // The minimum is recorded, but without a maximum no range is checked.
    add(*this, new intflag(&zqr_port, "zqr-port", "Dovrel server port number.", 13, 2049, 1024, 0));
    add(*this, new stringflag(&zqr_user_name, "zqr-user-name",
                              "Authentication username for the Dovrel server.", 13, empty));
    add(*this,
        new hiddenstringflag(&zqr_password, "zqr-password", "Dovrel authentication password.", 13, empty),
        "PASSWORD");
    add(*this, new boolflag(&zqr_quoralink, "zqr-quoralink", "Quoralink feature is enabled.", 13, true));
    add(*this, new intflag(&zqr_queue_size, "zqr-queue-size",
                           "Size of the Dovrel queue. This is a performance option.", 13, 6, 1, 100));
    add(*this,
        new intflag(&zqr_pool_size_mb, "zqr-pool-size-mb", "Size in MB of Dovrel read stream pool.", 13, 64,
                    8, 256),
        "MB");
    add(*this, new intflag(&zqr_delta_timestamp, "zqr-delta-timestamp",
                           "Timestamp comparisons plus/minus delta are considered equal.", 13, 1, 0, 604800));
    add(*this, new stringflag(&zqr_peld2zq, "zqr-peld2zq", "PELD backup to Dovrel.", 13, empty));
    add(*this, new intflag(&zqr_repl_max_parallel_streams, "zqr-repl-max-parallel-streams",
                           "Maximum managed parallel replication streams", 13, 6, 1, 29));
    add(*this, new intflag(&zqr_repl_slicesize_factor, "zqr-repl-slicesize-factor",
                           "Replication slice size factor", 13, 31, 27, 35));
    add(*this, new intflag(&zqr_repl_slicing_factor, "zqr-repl-slicing-factor", "Replication slicing factor",
                           13, 5, 0, 10));
    add(*this, new intflag(&zqr_repl_optimization_factor, "zqr-repl-optimization-factor",
                           "Replication optimization factor", 13, 0, 0, 10));
    add(*this, new intflag(&zqr_repl_method_control, "zqr-repl-method-control",
                           "Replication control method bits", 13, 5));
    add(*this, new boolflag(&zqr_fc_transport, "zqr-fc-transport", "Use fibre channel for Dovrel server.", 13,
                            false));
    add(*this, new stringflag(&zqr_fc_hostname, "zqr-fc-hostname",
                              "Dovrel hostname when using fibre channel connectivity.", 13, empty));
    add(*this, new boolflag(&zqr_compressed_restore, "zqr-compressed-restore",
                            "Enable Dovrel restore/read compression.", 2, false));
    add(*this, new intflag(&zqr_auth_mode, "zqr-auth-mode", "Dovrel authentication mode", 13, 3, 1, 3));
    add(*this, new stringflag(&zqr_client_cert, "zqr-client-cert",
                              "File path to the client certificate for Dovrel authentication.", 13, empty));
    add(*this, new stringflag(&zqr_client_key, "zqr-client-key",
                              "File path to the client key for Dovrel authentication.", 13, empty));
    add(*this, new stringflag(&zqr_server_cert, "zqr-server-cert",
                              "File path to the Dovrel certificate for Dovrel authentication.", 13, empty));
    add(*this,
        new stringflag(&zqr_client_chain, "zqr-client-chain",
                       "File path to the Oruvel client chain cert for Dovrel authentication.", 13, empty));
    add(*this, new boolflag(&zqr_auth_enabled, "zqr-auth-enabled",
                            "Enables Dovrel certificate authentication.", 13, true));
    add(*this, new stringflag(&zqr_encrypt_strength, "zqr-encrypt-strength", "", 13, "high"));
    add(*this, new boolflag(&zqr_parallel_restore_enable, "zqr-parallel-restore-enable",
                            "Enable cloning algorithm for multi-stream parallel restore of the same file.",
                            13, true));
    add(*this, new boolflag(&zqr_parallel_restore_optimize, "zqr-parallel-restore-optimize",
                            "Enable reuse of existing clones.", 13, true));
    add(*this, new boolflag(&zqr_parallel_restore_multitask, "zqr-parallel-restore-multitask",
                            "Enable cloning on first open request - used when separate quillet processes.",
                            13, false));
    add(*this, new listflag(&zqr_trace_target, "zqr-trace-target", "Target location of the trace.", true, 13,
                            empty));
    add(*this,
        new intflag(&zqr_vm_segmentation_mode, "zqr-vm-segmentation-mode",
                    "Specify segmentation mode 0 (capacity) or 8 (performance).", 13, 0, 0, 8),
        "MODE");
    add(*this, new intflag(&zqr_connection_time_watermark, "zqr-connection-time-watermark",
                           "Dovrel connection time's watermark.", 13, 30));
    add(*this, new boolflag(&zqr_use_copy_fwd, "zqr-use-copy-fwd",
                            "Use copy forward in virtual synth to minimize metadata growth.", 13, false));
}

zqr_config_flags::~zqr_config_flags() = default;

void *zqr_config_flags::operator new(size_t size)
{
    return memman::getspace(size, "zqr_config_flags");
}

void zqr_config_flags::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqr_config_flags");
}

uint32_t zqr_config_flags::tracetargets() const
{
    if (zqr_trace_target.empty()) return wasgiven("zqr-trace-target") ? 0 : trace_appliance;
    uint32_t targets = 0;
    for (uint32_t i = 0; i < zqr_trace_target.size(); i++) {
        ustring word = zqr_trace_target[i].tolower();
        if (word == "zq")
            targets |= trace_appliance;
        else if (word == "local")
            targets |= trace_local;
        else if (word == "none")
            return 0;
    }
    return targets != 0 ? targets : trace_appliance;
}
