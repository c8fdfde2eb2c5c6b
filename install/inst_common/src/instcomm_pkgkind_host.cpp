// Host SMU lists, host operating-system versions and the build time of a
// package.
#include "instcomm_pkgkind.h"

#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_file.h"
#include "instcomm_rpm_cache.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/rc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Answers three questions about packages: which host SMUs are installed, which host
// operating-system version is reported, and when a package was built. The SMU list comes from rpm,
// run locally or over ssh, and is filtered line by line into one text. The count keeps that text
// per thread, and a following append for the same host consumes it instead of asking again. Both
// version queries run a command and cut its answer at the first colon. Build times come from a
// bundle's information file or from the metadata cache, depending on the packaging format.
constexpr size_t CHUNK = 255;
// The version functions take no buffer length, so a caller of instcomm_get_host_version must
// supply at least this many bytes, and a caller of instcomm_get_sysadmin_hostos_version the number
// below.
constexpr uint32_t HOST_VERSION_BUF = 8192;
constexpr uint32_t SYSADMIN_VERSION_BUF = 1024;
constexpr int HOST_VERSION_RUNS = 5;

// A host name as ssh takes it: letters, digits, '.', '-', '_' and ':', not
// beginning with '-' (which ssh would read as an option).
bool valid_host(const char *host)
{
    if (host == nullptr || *host == '\0' || *host == '-')
        return false;
    for (const char *p = host; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The loop ends before the terminator, so strchr is never asked for '\0', which it would
        // find in any set.
        if (!isalnum(c) && std::strchr(".-_:", c) == nullptr)
            return false;
    }
    return true;
}

// ssh to an internal node: batch mode, host keys checked against the managed
// known-hosts file.
std::string ssh_prefix(const char *host)
{
    // In batch mode ssh cannot prompt, so a host whose key is not in the known-hosts file makes
    // the command fail instead of waiting for an answer. The prefix ends with the host name, and
    // callers append the remote command after a space.
    return "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
           swd::shell_quote(swd::root_path(INSTCOMM_SSH_KNOWN_HOSTS)) + " " + swd::shell_quote(host);
}

// Runs the command through the shell and collects its whole output in a heap
// text that grows chunk by chunk; NULL when nothing was printed or when the
// command failed (a partial answer is no answer).
char *read_command_output(const std::string &cmd)
{
    icu::ShellReader reader;
    if (!reader.start(cmd.c_str()))
        return nullptr;
    // Stays NULL until the first byte arrives, which is how a command that prints nothing yields
    // NULL. Otherwise the caller owns the text and must free it.
    char *text = nullptr;
    size_t used = 0;
    char chunk[CHUNK];
    for (;;) {
        ssize_t n = read(reader.fd(), chunk, sizeof chunk);
        // A signal can interrupt the read before any data arrives; that is not the end of the
        // output, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // One byte more than the data, for the terminator: a first read of 255 bytes asks for 256,
        // a second full one for 511. On the first pass realloc gets NULL and acts as malloc.
        size_t want = used + static_cast<size_t>(n) + 1;
        char *grown = static_cast<char *>(realloc(text, want));
        if (grown == nullptr) {
            if (text == nullptr) {
                ICU_ERR("unable to allocate %d bytes of memory malloc failed\n", static_cast<int>(want));
                break;
            }
            ICU_ERR("realloc returned NULL, memory requested = %d bytes\n", static_cast<int>(want));
            break;
        }
        text = grown;
        std::memcpy(text + used, chunk, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        text[used] = '\0';
    }
    // The exit status is only collected after the reading loop, and a non-zero one discards
    // whatever was gathered.
    int status = reader.finish();
    if (status != 0) {
        ICU_ERR("ERROR: command %s failed: status %d\n", cmd.c_str(), status);
        free(text);
        return nullptr;
    }
    return text;
}

bool has(std::string_view line, std::string_view word)
{
    return line.find(word) != std::string_view::npos;
}

// A defect id: "DFX", two lower-case letters and five digits.
bool has_defect_id(std::string_view line)
{
    // Each "DFX" in the line is tried, since an earlier one may be followed by something other
    // than an id. In "DFX-DFXab12345" the first fails at '-' and the second matches.
    for (size_t p = line.find("DFX"); p != std::string_view::npos; p = line.find("DFX", p + 1)) {
        std::string_view id = line.substr(p + 3, 7);
        // Fewer than seven characters remain after this "DFX", and a later one would leave even
        // fewer, so the search can stop.
        if (id.size() < 7)
            return false;
        bool ok = true;
        for (size_t i = 0; i < 7 && ok; ++i) {
            unsigned char c = static_cast<unsigned char>(id[i]);
            ok = i < 2 ? (c >= 'a' && c <= 'z') : (c >= '0' && c <= '9');
        }
        if (ok)
            return true;
    }
    return false;
}

// The host SMU lines of one `rpm -qa` answer, each with its line end. On a
// host: first its thirdparty RPMs (".host." without the platform name), then
// the maker's host SMUs (a defect id, the platform name and ".host."); on the
// administration plane: ".admin." without the platform name.
std::string pick_host_smus(std::string_view all, std::string_view plat, bool host)
{
    std::vector<std::string_view> lines;
    // The views point into `all` and copy nothing, so `all` must outlive them. A last line without
    // a line end is taken up to the end of the text.
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        lines.push_back(all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        pos = end == std::string_view::npos ? all.size() : end + 1;
    }
    std::string out;
    // Appends the lines that pass the test, in their original order. Calling it twice for a host
    // puts the thirdparty group first; no line can be taken twice, because one test demands the
    // platform name and the other forbids it.
    auto take = [&](auto keep) {
        for (auto l : lines)
            if (keep(l))
                out.append(l).push_back('\n');
    };
    if (host) {
        take([&](std::string_view l) { return has(l, ".host.") && !has(l, plat); });
        take([&](std::string_view l) { return has_defect_id(l) && has(l, plat) && has(l, ".host."); });
    } else {
        take([&](std::string_view l) { return has(l, ".admin.") && !has(l, plat); });
    }
    return out;
}

// The text of the last count of this thread, so that the list a caller sized
// by that count is the list it gets: one answer for both.
struct CountedList {
    // The key of the kept text. A null host is turned into the same key by the count and by the
    // append, so the two calls still find each other.
    std::string host;
    swd::c_ptr<char> text;
};
// One slot per thread: a new count replaces the previous one, and an append empties it whether or
// not the host matched.
thread_local std::optional<CountedList> t_counted;

// The version after the first ':' of an rpm answer "<name>:<version>...".
uint64_t take_version(const char *out, char *buf, size_t size)
{
    // Only the first colon separates; later ones belong to the version. The copy is cut to size -
    // 1 characters and is always terminated.
    const char *colon = std::strchr(out, ':');
    if (colon == nullptr) {
        ICU_ERR("ERROR: Failed to get version string from rpm query\n");
        return RC_INSTLIB_FAILED;
    }
    if (colon[1] == '\0') {
        ICU_ERR("ERROR: version string is empty\n");
        return RC_INSTLIB_FAILED;
    }
    std::snprintf(buf, size, "%s", colon + 1);
    return 0;
}

} // namespace

// Returns a heap text the caller must free, or NULL when the packaging format is the old one, the
// host name is refused, the command fails or no line qualifies. A null host runs rpm on this
// machine and selects administration-plane lines; a named host is asked over ssh and selects host
// lines.
extern "C" char *instcomm_host_smu_get_list(const char *host)
{
    if (!instcomm_pkg_fmt_is_new())
        return nullptr;
    const char *platform = instcomm_platform_get_name();
    std::string cmd = "rpm -qa";
    if (host != nullptr) {
        // The name is refused before it becomes part of a shell command line.
        if (!valid_host(host)) {
            ICU_ERR("ERROR: invalid host name %s\n", host);
            return nullptr;
        }
        // One ssh run answers both kinds.
        cmd = ssh_prefix(host) + " rpm -qa";
    }
    ICU_LOG("%s() cmd = %s\n", "instcomm_host_smu_get_list", cmd.c_str());
    swd::c_ptr<char> all(read_command_output(cmd));
    std::string picked = all ? pick_host_smus(all.get(), platform != nullptr ? platform : "", host != nullptr) : "";
    char *text = picked.empty() ? nullptr : strdup(picked.c_str());
    ICU_LOG("host_smu_list for (%s) : %s\n", host != nullptr ? host : "localhost", text != nullptr ? text : "none");
    return text;
}

extern "C" uint32_t instcomm_host_smu_get_count(const char *host)
{
    swd::c_ptr<char> text(instcomm_host_smu_get_list(host));
    uint32_t n = text ? instcomm_str_list_get_items_count(text.get()) : 0;
    // The text is moved only after it was counted. An empty result is kept as well, so the
    // following append returns 0 without running rpm again.
    t_counted = CountedList{host != nullptr ? host : "", std::move(text)};
    return n;
}

// Fills `list` from index 0 and strips the architecture from the entries in place. Call
// instcomm_host_smu_get_count for the same host and on the same thread first, and give `list` room
// for that many entries; without that count the list is queried afresh and may have another
// length.
extern "C" uint32_t instcomm_host_smu_append_list(const char *host, char **list)
{
    swd::c_ptr<char> text;
    if (t_counted && t_counted->host == (host != nullptr ? host : ""))
        text = std::move(t_counted->text);
    else
        text.reset(instcomm_host_smu_get_list(host));
    // The kept text serves one append only, so a second append sees the current state of the host.
    t_counted.reset();
    if (!text || list == nullptr)
        return 0;
    uint32_t n = instcomm_str_list_append_entry(text.get(), list, 0, nullptr);
    for (uint32_t i = 0; i < n; ++i)
        instcomm_strip_arch_from_package_name(list[i]);
    return n;
}

extern "C" uint64_t instcomm_get_host_version(const char *host, char *buf)
{
    if (host == nullptr || buf == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (!valid_host(host)) {
        ICU_ERR("ERROR: invalid host name %s\n", host);
        return RC_INSTLIB_FAILED;
    }
    // The double quotes pass the rpm command to the remote shell as one argument with its single
    // quotes intact. In the old format the grep stands outside them and therefore filters on this
    // machine.
    std::string query = instcomm_pkg_fmt_is_new()
                            ? "\"rpm -qg host --qf '%{n}:%{version}\\n'\""
                            : "\"rpm -qa  --qf '%{name}:%{version}\\n'\" | grep -i 'sysadmin-hostos.all'";
    std::string cmd = ssh_prefix(host) + " -o LogLevel=quiet " + query + " && sleep 1";
    // The listing is read whole, however many host packages it names.
    std::string out;
    // An error ends the loop at once; only a successful but empty answer is asked for again, up to
    // five runs. The sleep at the end of the command spaces these runs by a second. If all stay
    // empty, take_version fails for want of a colon.
    for (int run = 0; run < HOST_VERSION_RUNS; ++run) {
        uint64_t rc = inst_runcmd_output(cmd, out);
        if (rc != 0)
            return rc;
        if (!out.empty())
            break;
    }
    return take_version(out.c_str(), buf, HOST_VERSION_BUF);
}

extern "C" uint64_t instcomm_get_sysadmin_hostos_version(char *buf)
{
    if (buf == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const char *cmd = instcomm_pkg_fmt_is_new()
                          ? "rpm -qg sysadmin --qf '[%{name}:%{version}\\n]' | grep -i 'sysadmin-hostos'"
                          : "rpm -qa  --qf '%{n}:%{version}\\n' | grep -i 'sysadmin-hostos.all'";
    std::string out;
    uint64_t rc = inst_runcmd_output(cmd, out);
    if (rc != 0) {
        ICU_ERR("ERROR: Failed to get hostos pkg version \n");
        return rc;
    }
    return take_version(out.c_str(), buf, SYSADMIN_VERSION_BUF);
}

namespace
{

// The build time of a bundle (old packaging format): the modification time
// of its information file.
uint64_t bundle_buildtime(const char *dir, const char *pkg, uint64_t *build_time, char **err)
{
    std::string info = std::string(dir != nullptr ? dir : "") + "/" + "bundle_info.txt";
    if (access(info.c_str(), F_OK) != 0) {
        // Saved at once, because the logging calls below may change errno before it is reported
        // and returned.
        int e = errno;
        ICU_ERR("ERROR: no meta-data file found for bundle %s (expected at %s)\n", pkg, info.c_str());
        inst_err_str_add_error(err, "Failed to access() file %s (%s)\n", info.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    struct stat st;
    if (stat(info.c_str(), &st) != 0) {
        int e = errno;
        ICU_ERR("ERROR: Failed to stat bundle meta-data file %s: errno=%d\n", info.c_str(), e);
        inst_err_str_add_error(err, "Failed to stat() file %s (%s)\n", info.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    *build_time = static_cast<uint64_t>(st.st_mtime);
    return 0;
}

// Reads errno as its first act, so it must be called directly after the failing call, with nothing
// in between.
uint64_t stat_failure(const char *pkg, char **err)
{
    int e = errno;
    ICU_ERR("ERROR: Failed to stat bundle rpm_name %s: errno=%d\n", pkg, e);
    inst_err_str_add_error(err, "Failed to stat() file %s (%s)\n", pkg, strerror(e));
    return swd::rc_errno(RC_FAC_INSTLIB, e);
}

// The build time from the metadata cache (new packaging format).
uint64_t cached_buildtime(const char *pkg, uint64_t *build_time, const char *root, uint32_t installed, char **err)
{
    // When this marker file exists, it is removed and the lookup reports a missing file, so one
    // marker causes one failure. errno is set after the unlink, which may itself change it.
    if (inst_marker_exists("/tmp/emh_ut_stub_sdr_agt3")) {
        unlink(swd::root_path("/tmp/emh_ut_stub_sdr_agt3").c_str());
        errno = ENOENT;
        return stat_failure(pkg, err);
    }
    package_mdata_t *md = nullptr;
    uint64_t rc = search_in_list(pkg, installed, &md, root);
    if (rc == 0 && md) {
        *build_time = md->build_time;
        ICU_LOG("RPMINFO: buildtime %llu\n", static_cast<unsigned long long>(md->build_time));
        return 0;
    }
    // A lookup that succeeds without a record has no time to give and must not pass for success.
    if (rc == 0)
        rc = RC_INSTLIB_FAILED;
    ICU_ERR("RPMERROR: Failed to get build time of rpm: %s rc = %ld\n", pkg, static_cast<long>(rc));
    // For an installed host operating-system package a missing record is tolerated: the caller
    // gets success with build time 0 and must be ready for that value.
    if (installed && instcomm_is_hostos_pkg(pkg)) {
        ICU_LOG("Ignoring get build time error as above package is HostOS package\n");
        *build_time = 0;
        return 0;
    }
    return rc;
}

} // namespace

// For an installed package, `pkg` is a name to look up; otherwise it is the path of a file,
// checked before its time is sought. `bundle_dir` may be null only in the new packaging format.
extern "C" uint64_t instcomm_get_package_buildtime(const char *bundle_dir, const char *pkg, uint64_t *build_time,
                                                   const char *root, uint32_t installed, char **err_str)
{
    swd::ErrText err(err_str);
    if ((bundle_dir == nullptr && !instcomm_pkg_fmt_is_new()) || pkg == nullptr || build_time == nullptr) {
        ICU_ERR("Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", "instcomm_get_package_buildtime", __LINE__);
        return RC_INSTLIB_NULL_ARG;
    }
    // The result is gathered here and copied out only on success, so `*build_time` keeps its old
    // value after a failure.
    uint64_t found = 0;
    uint64_t rc;
    if (installed) {
        rc = instcomm_pkg_fmt_is_new() ? cached_buildtime(pkg, &found, root, installed, err.own())
                                       : bundle_buildtime(bundle_dir, pkg, &found, err.own());
    } else {
        uint32_t type = 0;
        rc = instcomm_get_file_type(pkg, &type);
        if (rc != 0) {
            inst_err_str_add_error(err.own(), "Failed to run the command 'file -Lb %s'\n", pkg);
            return rc;
        }
        if (!instcomm_pkg_fmt_is_new()) {
            rc = bundle_buildtime(bundle_dir, pkg, &found, err.own());
        } else {
            struct stat st;
            // In the new format the file must exist before the cache is asked; the time still
            // comes from the cached record, not from this stat.
            rc = stat(pkg, &st) != 0 ? stat_failure(pkg, err.own())
                                     : cached_buildtime(pkg, &found, root, installed, err.own());
        }
    }
    if (rc == 0)
        *build_time = found;
    return rc;
}
