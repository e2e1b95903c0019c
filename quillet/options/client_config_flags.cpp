// The client option table: the engine's general client options in their
// registration order, the debug slots, and the names of the table's
// enumerations.
#include "quillet/options/client_config_flags.h"

#include "quillet/base/encodings.h"
#include "quillet/base/hostinfo.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/optiontable.h"

using optiontable::aliases;
using optiontable::keep;
using optiontable::kind;
using optiontable::within;

bool client_config_flags::socketnagling = true;
int32_t &client_config_flags::physicalrammb = hostinfo::physicalrammb;

namespace
{

struct enumnames {
    enumnames()
    {
        typedef client_config_flags c;
        enumflag<c::view_type>::addname("raw", c::view_raw);
        enumflag<c::view_type>::addname("plugin", c::view_plugin);
        enumflag<c::view_type>::addname("redirect", c::view_redirect);
        enumflag<c::view_type>::addname("filelist", c::view_filelist);
        enumflag<c::restore_options_type>::addname("none", c::restore_none);
        enumflag<c::restore_options_type>::addname("original", c::restore_original);
        enumflag<c::restore_options_type>::addname("single", c::restore_single);
        enumflag<c::restore_options_type>::addname("multiple", c::restore_multiple);
        enumflag<c::replicate_dst_option>::addname("same", c::replicate_same);
        enumflag<c::replicate_dst_option>::addname("ads", c::replicate_ads);
        enumflag<c::replicate_dst_option>::addname("zqr", c::replicate_zqr);
    }
} registerenumnames;

const int32_t common = uflags_ext::section_common;
const int32_t account = uflags_ext::section_account;
const int32_t browse = uflags_ext::section_browse;
const int32_t backup = uflags_ext::section_backup;
const int32_t restore = uflags_ext::section_restore;
const int32_t logging = uflags_ext::section_logging;
const int32_t all = uflags_ext::tool_all;

// The locale override: its value becomes the locale's character set before
// anything asks for it.
class localeoverrideflag : public stringflag
{
  public:
    using stringflag::stringflag;
    bool parse(const char *text, uflags &flags) override
    {
        if (!stringflag::parse(text, flags)) return false;
        if (!value->empty()) encodings::set_env_locale_cs(*value);
        return true;
    }
};

typedef client_config_flags client;

baseflag *localeoverride(client &set, const optiontable::row<client> &r)
{
    return new localeoverrideflag(&set.localeoverride, r.name, r.help, r.level, r.initial.textvalue());
}

// A text row binds a ustring; this member is of a type derived from it.
baseflag *ctlinterface(client &set, const optiontable::row<client> &r)
{
    return new stringflag(&set.ctlinterface, r.name, r.help, r.level, r.initial.textvalue());
}

// The options in registration order.
constexpr optiontable::row<client> rows[] = {
    {kind::text, "server", &client::server,
     "Specify the Oruvel server IP address or fully qualified hostname.             (HFSADDR)", 2, "",
     "IPADDR", aliases("hfsaddr"), account, all, "HFSADDR"},
    {kind::text, "catalog-address", &client::catalog_address, "Catalog server address", 30, "", nullptr,
     aliases(), common},
    {kind::integer, "hfsport", &client::hfsport, "Oruvel server port number.         HFSPORT", 13, 27000,
     "PORT", aliases(), account, all, "HFSPORT", within(0, 65535)},
    {kind::integer, "acport", &client::acport, "Client agent port number.          ACPORT", 13, 28002, "PORT",
     aliases("listenport"), account, all, "ACPORT", within(0, 65535)},
    {kind::integer, "agentlocalport", &client::agentlocalport, "Client agent local port number.    ALPORT",
     13, 0, "PORT", aliases(), account, all, "ALPORT", within(0, 65535)},
    {kind::integer, "qmvport", &client::qmvport,
     "Port number for Management Console Server.                  QMVPORT", 13, 28001, "PORT", aliases(),
     account, all, "QMVPORT", within(0, 65535)},
    {kind::boolean, "forceaddr", &client::forceaddr, "Force use of HFSADDR:HFSPORT", 13, false, nullptr,
     aliases(), account},
    {kind::boolean, "version", &client::version, "Display build version.", 2, false, nullptr, aliases(),
     common},
    {kind::text, "encodings", &client::encodingnames, "Character encodings.", 13, "", nullptr, aliases(),
     common},
    {kind::made, "restore-destination", optiontable::enumoption<client, &client::restore_destination>,
     "Specify the type of restore to perform. Values for TYPE are "
     "none, original, single, or multiple.",
     2, 4, "TYPE", aliases("restore-option"), restore},
    {kind::boolean, "manifestenable", &client::manifestenable, "Enable/disable manifest file creation", 13,
     false, nullptr, aliases(), common},
    {kind::logfile, "logfile", &client::logfile, "Specify the full path and file name of the log file.", 2,
     "", "FILE", aliases("log"), logging},
    {kind::logfile, "tracecontext", &client::tracecontext, "Specify the tracecontext of the log file.", 2, "",
     "FILE", aliases("trace"), logging},
    {kind::made, "logtimeformat", optiontable::enumoption<client, &client::logtimeformat>,
     "Specify date format for logs (default, iso).", 2, utar_flags_enums::logformat_default, "FORMAT",
     aliases("logfmt"), logging},
    {kind::made, "logtimezone", optiontable::enumoption<client, &client::logtimezone>,
     "Specify the time zone for log timestamps (default, local, gmt/utc).", 2,
     utar_flags_enums::logzone_default, "ZONE", aliases("logzone"), logging},
    {kind::verbosity, "verbose", &client::verbose,
     "Enable all status and warning messages.  Set verboseness level by specifying "
     "-verbose=N, where N is the level of verbosity.",
     2, 0, nullptr, aliases("v"), logging},
    {kind::verbosity, "informationals", &client::informationals, "Set informational level.", 2, 0, nullptr,
     aliases(), logging},
    {kind::outputswitch, "quiet", &client::quiet, "Suppress informational and warning messages.", 2, false,
     nullptr, aliases(), logging},
    {kind::outputswitch, "noinformationals", &client::noinformationals, "Disable all status messages.", 2,
     false, nullptr, aliases(), logging},
    {kind::outputswitch, "nowarnings", &client::nowarnings, "Disable warning messages.", 2, false, nullptr,
     aliases(), logging},
    {kind::outputswitch, "nostdout", &client::nostdout, "Disable output to standard output (stdout).", 2,
     false, nullptr, aliases(), logging},
    {kind::outputswitch, "showtimestamp", &client::showtimestamp,
     "Display date/time stamp with standard error (stderr) messages.", 13, false, nullptr, aliases(),
     logging},
    {kind::outputswitch, "debug", &client::debugoutput, "Turn on debugging messages.", 21, false, nullptr,
     aliases("pizza"), logging},
    {kind::integer, "rotatelogsize", &client::rotatelogsize, "Rotation size in megabytes of the log file.",
     13, 0, "MB", aliases(), logging},
    {kind::integer, "rotatelogcount", &client::rotatelogcount,
     "Rotation count of logfile. (0..count-1 logfiles)", 13, 10, nullptr, aliases(), logging},
    {kind::encryption, "encrypt", &client::encrypt,
     "Encryption type. (proprietary, tcp, ssl, sslverify, tls, tls-sa)", 13, "proprietary", "NAME", aliases(),
     account | restore},
    {kind::text, "encrypt-strength", &client::encrypt_strength,
     "Encryption strength on TLS connection to datastore nodes. (cleartext, medium, "
     "high)",
     13, "medium", nullptr, aliases(), account | restore},
    {kind::boolean, "nat", &client::nat, "Specify when VQD used Network Address Translation (NAT).", 13,
     false, nullptr, aliases(), account},
    {kind::path, "bindir", &client::bindir, "Directory that contains the Oruvel binary files.", 13, "",
     "PATH", aliases(), common},
    {kind::boolean, "syslog", &client::syslog, "Send log messages to the server.", 13, true, nullptr,
     aliases(), logging},
    {kind::integer, "browse_filter_threshold_value", &client::browse_filter_threshold_value,
     "Minimum number of entries that activates the browse filter", 2, 10000, "entries", aliases(), browse,
     30},
    {kind::path, "vardir", &client::vardir, "Local cache directory.", 13, "", "PATH", aliases("cachedir"),
     common},
    {kind::path, "sysdir", &client::sysdir, "Directory that contains the Oruvel system files.", 13, "",
     "PATH", aliases(), common},
    {kind::text, "format", &client::format, "Display format (XML).", 12, "", "KIND", aliases(), logging},
    {kind::boolean, "ignoreconfig", &client::ignoreconfig,
     "Do not read any configuration files while parsing options.", 13, false, nullptr, aliases("noconfig"),
     common},
    {kind::boolean, "balance-connections", &client::balance_connections,
     "Use active connection load balancing.", 13, true, nullptr, aliases(), account},
    {kind::boolean, "incpartials", &client::incpartials,
     "Include partial backups in accounting system queries.", 13, false},
    {kind::boolean, "incexpired", &client::incexpired,
     "Include expired backups in accounting system queries.", 13, false},
    {kind::boolean, "incallsealstates", &client::incallsealstates,
     "include all backups no matter what its seal state is in accounting queries.", 13, false},
    {kind::boolean, "hunt-connections", &client::hunt_connections,
     "Backward-compatibility: Hunt for a server data node.", 13, false},
    {kind::text, "worktickethash", &client::worktickethash, "Session ticket hash.", 13, "", nullptr,
     aliases(), backup | restore},
    {kind::singlelist, "ignore-workorder-section", &client::ignore_workorder_section,
     "Do not parse the specified workorder section(s).", 13, "", nullptr, aliases("ignore_workorder_section"),
     account},
    {kind::boolean, "send-adhoc-request", &client::send_adhoc_request,
     "Send an adhoc request message to the QMV when invoked from the command line.", 13, true, nullptr,
     aliases(), backup | restore},
    {kind::integer, "adhoc-timeoutsecs", &client::adhoc_timeoutsecs,
     "Number of seconds that an adhoc request message, to the managment console, waits for "
     "a response before the operation times out.",
     13, 120, "SECS", aliases(), backup | restore},
    {kind::made, "ctlinterface", ctlinterface, "If non-empty use CTL interface specified in plug-in.", 12, "",
     nullptr, aliases(), common},
    {kind::integer, "ctlcallport", &client::ctlcallport, "Port for plug-in to call back to parent on.", 12,
     28002, "PORT", aliases(), common, all, nullptr, within(0, 65535)},
    {kind::boolean, "ctlusessl", &client::ctlusessl, "Use TLS/SSL for CTL connection.", 13, false, nullptr,
     aliases(), common},
    {kind::text, "ctlcallip", &client::ctlcallip, "IP address for CTL interface call back.", 13, "", "IPADDR",
     aliases(), common},
    {kind::boolean, "xdrctl", &client::xdrctl, "Use an XDR format for the CTL connection.", 13, false,
     nullptr, aliases(), common},
    {kind::integer, "max-ctl-connect-attempts", &client::max_ctl_connect_attempts,
     "Maximum number of attempts to connect to the parent CTL process.", 20, 1},
    {.kind = kind::integer,
     .name = "ctl-reconnect-interval",
     .member = &client::ctl_reconnect_interval,
     .help = "Number of seconds to wait in between attempts to connect via CTL.",
     .level = 20,
     .initial = 20,
     .valuename = "seconds",
     .limits = within(1, 2147483647)},
    {kind::boolean, "test-redirect", &client::test_redirect,
     "Re-direct backup path to restore to different destination location.", 13, false},
    {kind::made, "view", optiontable::enumoption<client, &client::view>,
     "For listing the contents of a backup.", 13, 4},
    {kind::boolean, "nouserinfo", &client::nouserinfo, "Suppress getting user ID and group ID mapping.", 22,
     false},
    {kind::text, "overrideversion", &client::overrideversion, "Override build version in XML.", 22, ""},
    {kind::boolean, "tryagain", &client::tryagain, "Wait and try again later.", 2, true},
    {kind::integer, "conntimeout", &client::conntimeout, "Socket connect timeout.", 23, 5, "SECONDS"},
    // Process-wide: a second table keeps the value the first one was given.
    {kind::boolean, "nagle", &client::socketnagling, "Enable/disable TCP socket nagling.", 23},
    {kind::integer, "sockbufsize", &client::sockbufsize, "Client TCP socket buffer size.", 23, 0},
    {kind::integer, "servbufsize", &client::servbufsize, "Server TCP socket buffer size.", 23, 0},
    {kind::integer, "physicalRAM", &client::physicalrammb, "Size of physical RAM.", 23, keep, "MB",
     aliases("physicalram")},
    {kind::integer, "threadstacksize", &client::threadstacksize, "Default thread stack size (KB).", 23, 0,
     "KB"},
    {kind::boolean, "singleconn", &client::singleconn, "Make a single connection.", 23, false},
    {kind::boolean, "parallel", &client::parallel, "Backup multiple directories in parallel.", 13, false,
     nullptr, aliases(), backup | restore},
    {kind::paralleltype, "parallel-type", &client::parallel_type,
     "Backup multiple directories in parallel by type grouping. (by-target, "
     "by-volume)",
     13, 1, "TYPE", aliases(), backup | restore},
    {kind::text, "hostname", &client::hostname, "Name of the client machine. (Deprecated)", 11, ""},
    {kind::text, "clientid", &client::clientid, "Client ID.", 13, "0", "N", aliases("cid")},
    {kind::text, "workorderid", &client::workorderid, "Work order ID. (Deprecated)", 11, "", "N",
     aliases("wid")},
    {kind::longlong, "sessionid", &client::sessionid, "Session ID. (Deprecated)", 11, 0, "N", aliases("sid")},
    {kind::list, "pluginflag", &client::pluginflag, "Not used in quillet.", 11, "", "FLAG=VALUE"},
    {kind::boolean, "oruvelonly", &client::extendedhelp, "Oruvel field engineering mode.", 30, keep, nullptr,
     aliases(), common},
    {kind::made, "localeoverride", localeoverride, "Use to override the LANG setting.", 30, "", nullptr,
     aliases(), common, 2},
    {kind::boolean, "zqr", &client::zqr, "Dovrel is enabled.", 13, false, nullptr, aliases(), backup},
    {kind::integer, "zqr-index", &client::zqr_index,
     "Index of zqrconfig element in zqr_info atomic in persistent store.", 13, 0, nullptr, aliases(), backup,
     all, nullptr, within(0, 254)},
    {kind::secret, "zqr-auth-token-key", &client::zqr_auth_token_key,
     "Authentication token for the Dovrel server.", 13, ""},
    {kind::integer, "max-host-streams", &client::max_host_streams,
     "Maximum number of concurrent streams or channels.", 13, 1, nullptr, aliases("parallel-pool"),
     backup | restore, all, nullptr, within(1, 128)},
    {kind::integer, "zqr-max-files", &client::zqr_max_files,
     "Maximum number of files supported in a single backup to a Dovrel system.", 13, 1000, nullptr, aliases(),
     backup},
    {kind::boolean, "fipsenable", &client::fipsenable, "Enable/disable FIPS mode", 13, true, nullptr,
     aliases(), common},
    {kind::text, "media-in", &client::media_in,
     "Read data from the media specified by this XML stream description.", 2, ""},
    {kind::text, "media-out", &client::media_out,
     "Write data to the media specified by this XML stream description.", 2, ""},
    {kind::made, "destination-data", optiontable::enumoption<client, &client::destination_data>,
     "Replication data destination storage space. (same, zqr, ads).", 2, client::replicate_same},
    {kind::text, "operation", &client::operation,
     "Specify the operation to perform. Values for TYPE are browse, backup, or restore.", 2, "", "TYPE",
     aliases("op"), common, all, "CLIOPERATION"},
};
static_assert(optiontable::fits(rows), "a row's member does not fit its kind");

} // namespace

client_config_flags::client_config_flags()
    : appnumber(0), recommendedstreams(10), hfsport(0), acport(0), agentlocalport(0), qmvport(0),
      forceaddr(false), version(false), restore_destination(restore_none), manifestenable(false),
      logtimeformat(utar_flags_enums::logformat_default), logtimezone(utar_flags_enums::logzone_default),
      verbose(0), informationals(0), quiet(false), noinformationals(false), nowarnings(false),
      nostdout(false), showtimestamp(false), debugoutput(false), rotatelogsize(0), rotatelogcount(0),
      nat(false), syslog(false), browse_filter_threshold_value(0), ignoreconfig(false),
      balance_connections(false), incpartials(false), incexpired(false), incallsealstates(false),
      hunt_connections(false), send_adhoc_request(false), adhoc_timeoutsecs(0), ctlcallport(0),
      ctlusessl(false), xdrctl(false), max_ctl_connect_attempts(0), ctl_reconnect_interval(0),
      test_redirect(false), view(view_raw), nouserinfo(false), tryagain(false), conntimeout(0),
      sockbufsize(0), servbufsize(0), threadstacksize(0), singleconn(false), parallel(false),
      parallel_type(0), sessionid(0), zqr(false), zqr_index(0), max_host_streams(0), zqr_max_files(0),
      fipsenable(false), destination_data(replicate_same)
{
    setflaginfo("flagfile", common, all);
    optiontable::addrows(*this, rows);

    // The debug slots keep what they hold: they are process-wide, and a second
    // table must not wipe what the first one was given.
    for (int i = 0; i < 32; i++)
        optiontable::add(*this,
                         new debugflag(&xslots[i], ustring::sprintf("x%02d", i), "Internal Debug flag.", 30));

    resetrestoretype();
    worktickethash = ustring();
    sessionid = 0;
    helplevel = 9;
    extendedhelp = false;
}

client_config_flags::~client_config_flags() = default;

void client_config_flags::resetrestoretype()
{
    restore_destination = restore_none;
}

void client_config_flags::logfilesettled() {}

void *client_config_flags::operator new(size_t size)
{
    return memman::getspace(size, "client_config_flags");
}

void client_config_flags::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "client_config_flags");
}
