// "show install version": the software version, the build details, the
// label, the hardware description and the uptime of the node the daemon
// runs on, as one show_version_info record. Runs on the oper data-manager
// thread and answers at once; get_version and the label reader also serve
// the replace-commit check.
#include "core/instmgr_gl.h"
#include "views/instmgr_edm.h"

#include "noderoot.h"
#include "rcode.h"
#include "show_ver.h"
#include "swd/clock.hpp"
#include "sysmgr.h"
#include "tstamp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" {
char version_info[32];
char irouter[1284];
}

namespace
{

constexpr size_t k_detail_len = 128;

bool exists(const char *abs)
{
    return access(swd::root_path(abs).c_str(), F_OK) == 0;
}

// The rest of `line` after `prefix` into `out` (at most `max` - 1 characters);
// false when the line does not begin with the prefix.
bool take(const char *line, const char *prefix, char *out, size_t max)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(line, prefix, n) != 0)
        return false;
    // A bounded copy: the rest of the line, line end included, cut to fit.
    size_t len = std::strlen(line + n);
    if (len > max - 1)
        len = max - 1;
    std::memcpy(out, line + n, len);
    out[len] = '\0';
    return true;
}

std::string counted(long n, const char *unit, bool blank)
{
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + (blank ? " " : "");
}

} // namespace

extern "C" {

uint32_t get_version(char *buf)
{
    FILE *f = std::fopen(swd::root_path("/etc/build-info.txt").c_str(), "r");
    if (f == nullptr)
        return 1;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr)
        take(line, "Zorv version = ", buf, 32);
    std::fclose(f);
    return 0;
}

uint32_t get_build_details(char *builder, char *date, char *host, char *workspace)
{
    FILE *f = std::fopen(swd::root_path("/etc/show_version.txt").c_str(), "r");
    if (f == nullptr)
        return 1;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "Efr Info:", 9) == 0)
            break;
        take(line, "User = ", builder, k_detail_len) || take(line, "Date: ", date, k_detail_len) ||
            take(line, "Host = ", host, k_detail_len) || take(line, "Workspace = ", workspace, k_detail_len);
    }
    std::fclose(f);
    return 0;
}

void instmgr_edm_get_hw_info(char *a, char *b)
{
    show_ver_tree_t *tree = nullptr;
    if (show_ver_tree_bind(&tree) == 0) {
        char node[256] = {};
        if (show_ver_find_info_node(tree, node, sizeof(node)) == 0)
            show_ver_get_router_info(tree, node, irouter, sizeof(irouter));
        else
            INSTMGR_LOG("\nHardware information not found.\n");
        show_ver_tree_unbind(tree);
    }
    std::memcpy(a, irouter, SHOW_VER_TEXT_LEN);
    std::memcpy(b, irouter + SHOW_VER_TEXT_LEN, SHOW_VER_TEXT_LEN);
    a[SHOW_VER_TEXT_LEN - 1] = '\0';
    b[SHOW_VER_TEXT_LEN - 1] = '\0';
}

void instmgr_edm_get_uptime(long *years, long *weeks, long *days, long *hours, long *minutes)
{
    // The node's uptime: since the boot its platform recorded, else by the
    // monotonic clock, which on a node of its own starts at its boot.
    uint64_t ns = tstamp_get_stamp_fast();
    uint64_t boot = 0;
    timespec now{};
    if (sysmgr_node_boot_time(&boot) == 0 && swd::wall_now(now))
        ns = static_cast<uint64_t>(now.tv_sec) > boot ? (static_cast<uint64_t>(now.tv_sec) - boot) * 1000000000ULL : 0;
    long total_min = static_cast<long>(ns / 60000000000ULL);
    INSTMGR_LOG("uptime is %ld \n", static_cast<long>(ns / 1000000000ULL));
    *minutes = total_min % 60;
    *hours = total_min / 60;
    *days = *hours / 24;
    *hours %= 24;
    *years = *days / 365;
    *days %= 365;
    *weeks = *days / 7;
    *days %= 7;
    INSTMGR_LOG("years is %ld, weeks is %ld, days is %ld, hours is %ld,minutes is %ld \n", *years, *weeks, *days,
                *hours, *minutes);
}

void instmgr_edm_strip_newline(char *text)
{
    if (text == nullptr || text[0] == '\0')
        return;
    size_t n = std::strlen(text);
    if (text[n - 1] == '\n')
        text[n - 1] = '\0';
}

uint64_t instmgr_edm_version_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    char uptime[1024] = {};
    if (get_version(version_info) != 0) {
        INSTMGR_LOG("Failed to get version info\n");
        std::snprintf(uptime, sizeof(uptime), "Failed to get version info \n");
        return 1;
    }
    char copyright[1024];
    std::snprintf(copyright, 128, "Ostrela Yoss Zorv Software, Version %s", version_info);
    std::strncat(copyright, "Copyright (c) the Ostrela Yoss Zorv developers. All rights reserved.",
                 sizeof(copyright) - std::strlen(copyright) - 1);
    INSTMGR_LOG("ilog.copyright is %s\n", copyright);
    char builder[k_detail_len] = {}, date[k_detail_len] = {}, host[k_detail_len] = {}, workspace[k_detail_len] = {};
    if (get_build_details(builder, date, host, workspace) != 0) {
        std::snprintf(uptime, sizeof(uptime), "Failed to get build_info`\n");
        return 1;
    }
    char version[32];
    std::snprintf(version, sizeof(version), "%s", version_info);
    for (char *t : {builder, date, host, workspace, version})
        instmgr_edm_strip_newline(t);
    INSTMGR_LOG("version_info is %s\n", version);
    version_package_list entry{};
    entry.Name = const_cast<char *>("Yoss-Zorv");
    entry.Version = version;
    entry.BuiltBy = builder;
    entry.BuiltOn = date;
    entry.BuildHost = host;
    entry.Workspace = workspace;

    char label[129] = {};
    bool label_file = exists("/etc/label-info.txt");
    if (exists("/etc/label-suppress.txt") || !label_file) {
        std::snprintf(label, sizeof(label), "%s", version);
    } else {
        char read_label[128] = {};
        instmgr_get_label_info(read_label, sizeof(read_label));
        instmgr_edm_strip_newline(read_label);
        // Cut to the label's size on purpose: a long label text is shown
        // shortened.
        const std::string joined = std::string(version) + "-" + read_label;
        std::snprintf(label, sizeof(label), "%s", joined.c_str());
    }
    char a[SHOW_VER_TEXT_LEN], b[SHOW_VER_TEXT_LEN];
    instmgr_edm_get_hw_info(a, b);
    std::string hw = std::string("ostrela ") + a + " (" + b + ") processor";
    char hardware[128];
    std::snprintf(hardware, sizeof(hardware), "%.127s", hw.c_str());

    long years = 0, weeks = 0, days = 0, hours = 0, minutes = 0;
    instmgr_edm_get_uptime(&years, &weeks, &days, &hours, &minutes);
    INSTMGR_LOG("After years is %ld, weeks is %ld, days is %ld, hours is %ld,minutes is %ld \n", years, weeks, days,
                hours, minutes);
    std::string up = "System uptime is ";
    if (years != 0)
        up += counted(years, "year", true);
    if (weeks != 0)
        up += counted(weeks, "week", true);
    if (days != 0)
        up += counted(days, "day", true);
    if (hours != 0)
        up += counted(hours, "hour", true);
    if (minutes != 0)
        up += counted(minutes, "minute", false);
    // In a node's first minute every count is 0: the text still says it.
    if (years == 0 && weeks == 0 && days == 0 && hours == 0 && minutes == 0)
        up += "less than a minute";
    std::snprintf(uptime, sizeof(uptime), "%s", up.c_str());

    // Where the node's packages are unpacked (the load path's own root).
    char location[] = "/opt/ostrela/ZORV/packages/";
    char *location_p = location;
    char *label_p = label;
    show_version_info rec{};
    rec.Package = {1, &entry};
    rec.Location = &location_p;
    rec.Label = label_file ? &label_p : nullptr;
    rec.CopyrightInfo = copyright;
    rec.HardwareInfo = hardware;
    rec.SystemUptime = uptime;
    return instmgr_edm_set_parcel(req, &rec, &show_version_info_parcel, "parcel_encode failed, rc(%d): %s");
}

} // extern "C"
