// Operator error texts: building them, rendering them as an error stack, and
// rewriting transfer failures into operator words.
#include "inst_err_str.h"

#include "icu_internal.h"
#include "inst_string_list.h"
#include "strsafe.h"
#include "swd/format.hpp"

#include <cstdarg>
#include <cstring>

namespace
{

// Builds operator error texts from marked segments, renders them as a numbered stack, and rewords
// transfer failures. Both add functions feed add_segment, which ends segments with the ";" that
// render_stack later splits on, so the two must agree on markers and separator. Texts grow in a
// heap block that inst_err_str_hand_over passes on or frees. Rewording works in place on the
// caller's message, which must be a terminated string in a buffer of MSG_BUF bytes.
constexpr size_t MSG_BUF = 4096;
constexpr const char *SUPPORT_FOOTER =
    "Please collect 'show diagnostics install full' from Zorv and 'show diagnostics ringlog' from Admin and pass "
    "this information to your Brantel representative for support.\n";
constexpr const char *NO_SPACE_ADVICE =
    "ERROR! No enough space to proceed with ADD operation. \n \t1. Please ensure that the free space in "
    "'harddisk:' of Sysadmin and SDR is at least twice the total size of all packages being added \n\t2. Please "
    "ensure that the free space in 'rootfs' of Sysadmin and SDR is enough to hold the total size of all the "
    "packages being installed \n\tPlease consider following steps to proceed :\n\t\t1. 'install remove' unwanted "
    "inactive packages and ISOs.\n\t\t2. Delete old core files from 'harddisk:' on Sysadmin and SDR .\n\t\t3. "
    "Remove unnecessary data from 'rootfs' and 'harddisk:' of Sysadmin and SDR\n";

// The zeroed block starts as an empty string, so the first segment is appended like later ones.
// "disk full\n" and "disk full" both become "E:disk full;" in a fresh text. Of several newlines
// only the last is replaced, so "a\nb\n" stays one segment.
void add_segment(char **own, const char *marker, const char *fmt, va_list ap)
{
    if (own == nullptr)
        return;
    if (*own == nullptr) {
        *own = static_cast<char *>(calloc(1, INST_ERR_STR_SIZE));
        if (*own == nullptr)
            return;
    }
    std::string msg = swd::vformat(fmt, ap);
    strncat_s(*own, INST_ERR_STR_SIZE, marker);
    strncat_s(*own, INST_ERR_STR_SIZE, msg.c_str());
    if (char *nl = std::strrchr(*own, '\n'))
        *nl = ';';
    else
        strncat_s(*own, INST_ERR_STR_SIZE, ";");
}

// Appends formatted text within the buffer's size.
void appendf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Text that does not fit is cut and stays terminated, and once only the terminator's byte is left
// further calls do nothing. Callers can therefore append without checking space.
void appendf(char *buf, size_t size, const char *fmt, ...)
{
    size_t used = strnlen(buf, size);
    if (used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
}

void append_dash_line(char *buf, size_t size)
{
    static const std::string dashes(80, '-');
    appendf(buf, size, "%s", dashes.c_str());
}

void render_stack(char *err, const char *location, char *buf, size_t size)
{
    // appendf continues after the text already present, so the buffer must begin as an empty
    // string.
    buf[0] = '\0';
    appendf(buf, size, "\n");
    append_dash_line(buf, size);
    appendf(buf, size, "\nError stack for location %s\n\n", location);

    // Errors are numbered through the whole text, tips anew after each error:
    // "E:a;R:b;R:c;E:d;R:e;" gives 1# a with tips 1 and 2, then 2# d with tip 1.
    int errors = 0, resolutions = 0;
    bool in_resolutions = false, any_resolution = false;
    char *p = err;
    // Each ";" is overwritten with a terminator, so afterwards err reads as its first segment
    // only. Text after the last ";" is not rendered.
    for (char *semi = std::strchr(p, ';'); semi != nullptr; semi = std::strchr(p, ';')) {
        *semi = '\0';
        char *seg = p;
        p = semi + 1;
        // The error marker is looked for first, so a segment holding both markers counts as an
        // error. Adding 2 steps over the marker.
        if (char *m = inst_strrstr(seg, "E:")) {
            ++errors;
            in_resolutions = false;
            appendf(buf, size, "\t%d# %s\n", errors, m + 2);
        } else if (char *r = inst_strrstr(seg, "R:")) {
            if (!in_resolutions) {
                resolutions = 1;
                appendf(buf, size, "\t    Troubleshooting tips:\n");
            } else {
                ++resolutions;
            }
            in_resolutions = true;
            any_resolution = true;
            appendf(buf, size, "\t\t%d>%s\n", resolutions, r + 2);
        } else {
            ICU_DBG("DEBUG: error/resolution marker not found\n");
            // A segment without a marker comes from a ";" inside a message: "E:a; b;" prints "a"
            // as the error and " b" as an unnumbered line beneath it. Empty segments print
            // nothing.
            if (*seg == '\0') {
                ICU_DBG("DEBUG: Nothing to log, continuing\n");
                continue;
            }
            ICU_DBG("DEBUG: Continuing with previous marker type\n");
            appendf(buf, size, in_resolutions ? "\t\t  %s\n" : "\t   %s\n", seg);
        }
    }
    // The support request stands in for tips, so a single resolution anywhere in the text
    // suppresses it.
    if (!any_resolution)
        appendf(buf, size, "\n\t%s\n", SUPPORT_FOOTER);
    append_dash_line(buf, size);
    appendf(buf, size, "\n");
}

// Replaces the whole message.
void rewrite(char *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rewrite(char *msg, const char *fmt, ...)
{
    // The old message is gone before the new one is formatted, so no argument may point into msg.
    std::memset(msg, 0, MSG_BUF);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, MSG_BUF - 1, fmt, ap);
    va_end(ap);
}

} // namespace

extern "C" void inst_err_str_add_error(char **own, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    add_segment(own, "E:", fmt, ap);
    va_end(ap);
}

extern "C" void inst_err_str_add_resolution(char **own, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    add_segment(own, "R:", fmt, ap);
    va_end(ap);
}

extern "C" void inst_err_str_hand_over(char **own, char **caller)
{
    // Covers a call without any failure as well as a second call, since the first one clears *own.
    if (own == nullptr || *own == nullptr)
        return;
    if (caller != nullptr && *caller == nullptr)
        *caller = *own;
    else
        free(*own);
    *own = nullptr;
}

extern "C" void inst_parse_n_dump_err_str(char *err, const char *location, char *buf, uint32_t size, uint32_t *new_fmt)
{
    if (err == nullptr || location == nullptr || buf == nullptr || size == 0)
        return;
    // Three characters are the least a segment can have, as in "E:;". On this return buf and
    // *new_fmt keep their old content.
    if (std::strlen(err) < 3) {
        ICU_ERR("Error: Too small error string\n");
        return;
    }
    // Only the start decides the format, so a text whose first segment is a resolution is copied
    // unrendered.
    if (std::strncmp(err, "E:", 2) == 0) {
        if (new_fmt != nullptr)
            *new_fmt = 1;
        ICU_LOG("INFO: Error in new format\n");
        render_stack(err, location, buf, size);
        return;
    }
    if (new_fmt != nullptr)
        *new_fmt = 0;
    ICU_LOG("INFO: Error in old format\n");
    if (strncpy_s(buf, size, err) != 0)
        ICU_ERR("ERROR: Failed to copy error message to final_buff\n");
}

extern "C" uint64_t instcomm_error_message_formating(uint32_t direction, const char *host, const char *path, char *msg)
{
    if (path == nullptr || msg == nullptr)
        return RC_INSTLIB_NULL_ARG;
    if (host == nullptr)
        host = "null";
    const char *no_space = "No space left on device";
    const char *timed_out = "Connection timed out";
    const char *refused = "Connection refused";
    // The causes are looked for before any rewriting destroys the message, and at most one flag is
    // set: a message naming both a full disk and a timeout is reported as a full disk.
    const bool has_space = std::strstr(msg, no_space) != nullptr;
    const bool has_timeout = !has_space && std::strstr(msg, timed_out) != nullptr;
    const bool has_refused = !has_space && !has_timeout && std::strstr(msg, refused) != nullptr;
    // An unknown direction leaves the message unchanged and still returns 0. In directions 0 and 1
    // an unrecognised cause keeps the original text and gains a suffix.
    switch (direction) {
    case 0:
        if (has_space)
            rewrite(msg, "%s: (No space in %s to download pkgs from zorv (%s) to admin)\n%s\n", no_space, path, host,
                    NO_SPACE_ADVICE);
        else if (has_timeout)
            rewrite(msg, "%s: (Connection timed out from zorv (%s) to admin, please check ip and port are correct)\n",
                    timed_out, host);
        else if (has_refused)
            rewrite(msg,
                    "%s: (Connection refused at zorv (%s) from admin, please check if sshd server is running in "
                    "zorv)\n",
                    refused, host);
        else
            appendf(msg, MSG_BUF, ":(new user message need to be added)\n");
        break;
    case 1:
        if (has_space)
            rewrite(msg, "%s: (No space in %s to upload pkgs from admin to zorv (%s))\n", no_space, path, host);
        else if (has_timeout)
            rewrite(msg, "%s: (Connection timed out from admin to zorv (%s), please check ip and port are correct)\n",
                    timed_out, host);
        else if (has_refused)
            rewrite(msg,
                    "%s: (Connection refused from admin to zorv (%s), please check if sshd server is running in "
                    "zorv)\n",
                    refused, host);
        else
            appendf(msg, MSG_BUF, ":(new user message need to be added)\n");
        break;
    case 2:
        // Extraction failures are not sorted by cause; the original message stays and the target
        // path is added behind it.
        appendf(msg, MSG_BUF, ":(base rpm be extracted to %s in admin)\n", path);
        break;
    default:
        break;
    }
    return 0;
}
