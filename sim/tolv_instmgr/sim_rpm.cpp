// RPM header reads with librpm, on the threads of the file-work pool. librpm
// keeps process-wide state (configuration, macros), so reads take turns.
#include "sim_rpm.hpp"

#include "rpmtagnum.h"
#include "sim_files.hpp"

#include <rpm/header.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace tolvsim
{

namespace
{

std::string text_tag(Header h, rpmTagVal tag)
{
    struct rpmtd_s td;
    std::string out;
    if (headerGet(h, tag, &td, HEADERGET_MINMEM)) {
        if (const char *s = rpmtdGetString(&td))
            out = s;
        rpmtdFreeData(&td);
    }
    return out;
}

std::vector<std::string> list_tag(Header h, rpmTagVal tag)
{
    struct rpmtd_s td;
    std::vector<std::string> out;
    if (headerGet(h, tag, &td, HEADERGET_MINMEM | HEADERGET_EXT)) {
        while (const char *s = rpmtdNextString(&td))
            out.emplace_back(s);
        rpmtdFreeData(&td);
    }
    return out;
}

} // namespace

std::optional<RpmInfo> read_rpm(const std::string &path)
{
    static std::mutex rpm_mu;
    std::lock_guard turn(rpm_mu);
    static bool configured = false;
    if (!configured) {
        rpmReadConfigFiles(nullptr, nullptr);
        configured = true;
    }
    int raw = open_regular_nofollow(path);
    if (raw < 0)
        return std::nullopt;
    FD_t fd = fdDup(raw);
    close(raw);
    if (fd == nullptr)
        return std::nullopt;
    rpmts ts = rpmtsCreate();
    rpmtsSetVSFlags(ts, rpmVSFlags(_RPMVSF_NOSIGNATURES | _RPMVSF_NODIGESTS));
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(ts, fd, path.c_str(), &h);
    Fclose(fd);
    rpmtsFree(ts);
    if ((rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED) || h == nullptr) {
        headerFree(h);
        return std::nullopt;
    }
    RpmInfo info;
    info.name = text_tag(h, RPMTAG_NAME);
    info.version = text_tag(h, RPMTAG_VERSION);
    info.release = text_tag(h, RPMTAG_RELEASE);
    info.arch = text_tag(h, RPMTAG_ARCH);
    info.vmtype = text_tag(h, rpmTagVal(swd::rpmtag::number("VMTYPE")));
    info.restart_type = text_tag(h, rpmTagVal(swd::rpmtag::number("RESTARTTYPE")));
    info.summary = text_tag(h, RPMTAG_SUMMARY);
    info.license = text_tag(h, RPMTAG_LICENSE);
    info.description = text_tag(h, RPMTAG_DESCRIPTION);
    info.package_type = text_tag(h, rpmTagVal(swd::rpmtag::number("PACKAGETYPE")));
    info.package_presence = text_tag(h, rpmTagVal(swd::rpmtag::number("PACKAGEPRESENCE")));
    info.pipd = text_tag(h, rpmTagVal(swd::rpmtag::number("PIPD")));
    info.install_method = text_tag(h, rpmTagVal(swd::rpmtag::number("Installmethod")));
    info.parent_version = text_tag(h, rpmTagVal(swd::rpmtag::number("PARENTVERSION")));
    info.card_type = text_tag(h, rpmTagVal(swd::rpmtag::number("CARDTYPE")));
    struct rpmtd_s td;
    if (headerGet(h, RPMTAG_BUILDTIME, &td, HEADERGET_MINMEM)) {
        if (const uint32_t *bt = rpmtdGetUint32(&td))
            info.build_time = *bt;
        rpmtdFreeData(&td);
    }
    info.obsoletes = list_tag(h, RPMTAG_OBSOLETENAME);
    info.files = list_tag(h, RPMTAG_FILENAMES);
    headerFree(h);
    if (info.name.empty())
        return std::nullopt;
    return info;
}

uint32_t plane_of_vmtype(const std::string &vmtype)
{
    // Packages carry the value in any case ("ZORV", "Tolvaran"), as the
    // daemon reads it.
    if (vmtype.empty() || strcasecmp(vmtype.c_str(), "zorv") == 0)
        return 3;
    if (strcasecmp(vmtype.c_str(), "tolvaran") == 0)
        return 2;
    if (strcasecmp(vmtype.c_str(), "host") == 0)
        return 1;
    return 0;
}

} // namespace tolvsim
