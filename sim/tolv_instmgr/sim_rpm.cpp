// RPM header reads with librpm, on the threads of the file-work pool. librpm
// keeps process-wide state (configuration, macros), so reads take turns.
#include "sim_rpm.hpp"

#include "rpmtagnum.h"
#include "sim_files.hpp"

#include <rpm/header.h>
#include <rpm/rpmcli.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace tolvsim
{

namespace
{

// librpm's configuration and log are the process's: one read or check at a
// time.
std::mutex rpm_mu;

// Loads librpm's configuration on the first call only. The flag has no lock of its own, so callers
// must hold rpm_mu, as read_rpm and rpm_digest_fault do.
void configure_rpm()
{
    static bool configured = false;
    if (!configured) {
        rpmReadConfigFiles(nullptr, nullptr);
        configured = true;
    }
}

// Returns an empty text both when the tag is absent and when it holds no string, so callers cannot
// tell these apart.
std::string text_tag(Header h, rpmTagVal tag)
{
    struct rpmtd_s td;
    std::string out;
    // With HEADERGET_MINMEM the data may point into the header itself, so the text is copied out
    // while the header is still held.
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
    // HEADERGET_EXT admits tags that librpm computes. RPMTAG_FILENAMES is one, put together from
    // separate directory and base names, and would not be found without it.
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
    std::lock_guard turn(rpm_mu);
    configure_rpm();
    int raw = open_regular_nofollow(path);
    if (raw < 0)
        return std::nullopt;
    // fdDup makes its own duplicate of the descriptor, so the raw one is closed at once on success
    // and failure alike, and Fclose later ends the duplicate.
    FD_t fd = fdDup(raw);
    close(raw);
    if (fd == nullptr)
        return std::nullopt;
    rpmts ts = rpmtsCreate();
    // Reading the header skips signatures and digests, so success here says nothing about an
    // intact payload; rpm_digest_fault checks that.
    rpmtsSetVSFlags(ts, rpmVSFlags(_RPMVSF_NOSIGNATURES | _RPMVSF_NODIGESTS));
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(ts, fd, path.c_str(), &h);
    Fclose(fd);
    rpmtsFree(ts);
    // NOKEY and NOTTRUSTED concern the signing key only; the header was still read and is used.
    if ((rc != RPMRC_OK && rc != RPMRC_NOKEY && rc != RPMRC_NOTTRUSTED) || h == nullptr) {
        headerFree(h);
        return std::nullopt;
    }
    RpmInfo info;
    info.name = text_tag(h, RPMTAG_NAME);
    info.version = text_tag(h, RPMTAG_VERSION);
    info.release = text_tag(h, RPMTAG_RELEASE);
    info.arch = text_tag(h, RPMTAG_ARCH);
    // The system's own tags are looked up by name to get their numbers. A package without one
    // leaves the member empty.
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
    // A package without a build time keeps the default 0.
    if (headerGet(h, RPMTAG_BUILDTIME, &td, HEADERGET_MINMEM)) {
        if (const uint32_t *bt = rpmtdGetUint32(&td))
            info.build_time = *bt;
        rpmtdFreeData(&td);
    }
    info.obsoletes = list_tag(h, RPMTAG_OBSOLETENAME);
    info.files = list_tag(h, RPMTAG_FILENAMES);
    headerFree(h);
    // A package must have a name to count as readable; the other members may be empty.
    if (info.name.empty())
        return std::nullopt;
    return info;
}

std::string rpm_digest_fault(const std::string &path)
{
    std::lock_guard turn(rpm_mu);
    configure_rpm();
    int raw = open_regular_nofollow(path);
    if (raw < 0)
        return "cannot be read";
    FD_t fd = fdDup(raw);
    close(raw);
    if (fd == nullptr)
        return "cannot be read";
    // rpm tells each digest's finding through its log, one line each while
    // verbose: the lines are kept here instead of printed.
    struct Said {
        std::vector<std::string> lines;
    } said;
    // The callback gets its target through the data pointer, as a plain function pointer cannot
    // capture. Returning 0 keeps librpm from also doing its default logging.
    rpmlogCallback old_cb = rpmlogSetCallback(
        [](rpmlogRec rec, rpmlogCallbackData data) {
            if (const char *m = rpmlogRecMessage(rec))
                static_cast<Said *>(data)->lines.emplace_back(m);
            return 0;
        },
        &said);
    // Letting INFO through is what makes librpm count as verbose and report the digests one by
    // one.
    int old_mask = rpmlogSetMask(RPMLOG_UPTO(RPMLOG_INFO));
    rpmts ts = rpmtsCreate();
    // The digests only: the packages here carry no signature to check.
    rpmtsSetVfyFlags(ts, rpmVSFlags(_RPMVSF_NOSIGNATURES));
    struct rpmQVKArguments_s qva {
    };
    int rc = rpmVerifySignatures(&qva, ts, fd, path.c_str());
    rpmtsFree(ts);
    Fclose(fd);
    // Mask and callback are process-wide and must be put back before said goes out of scope, or a
    // later message would be written to a dead object.
    rpmlogSetMask(old_mask);
    rpmlogSetCallback(old_cb, nullptr);
    // The return code decides; the collected lines only serve to word a failure.
    if (rc == 0)
        return "";
    // The first finding that is not OK, in rpm's words.
    for (std::string l : said.lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        size_t start = l.find_first_not_of(" \t");
        l = start == std::string::npos ? "" : l.substr(start);
        if (l.find(": BAD") != std::string::npos || l.find("NOT OK") != std::string::npos)
            return l;
        // Messages about the file as a whole start with its path, which is cut off: "/a/x.rpm: not
        // an rpm package" gives "not an rpm package". A heading of only the path and a colon does
        // not match, as no space follows the colon after trimming.
        if (l.rfind(path + ": ", 0) == 0)
            return l.substr(path.size() + 2);
    }
    return "digests not OK";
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
    // An unknown text gives 0 and not the default 3, so a caller can tell a wrong value from an
    // absent one.
    return 0;
}

} // namespace tolvsim
