// Percent complete of sub-operations and the rack-serial and preference key
// files.
#include "icu_internal.h"
#include "inst_err_str.h"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/rc.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

// The directory and the file name joined as given, whole: a cut path would
// name another file.
std::string key_path(const char *dir, const char *file)
{
    // A null part counts as empty, and no separator is added: "/a/" and "b" give "/a/b", but "/a"
    // and "b" give "/ab". The directory must therefore end in a slash.
    return std::string(dir != nullptr ? dir : "") + (file != nullptr ? file : "");
}

// Common last step of both percent updates. The caller must have set percent_complete before,
// since it is logged here. The mask is added with OR, so bits that other fields have set remain.
void set_progress(instcomm_progress_t *p, int32_t op_state, const char *action)
{
    p->op_state = op_state;
    p->action = action;
    p->present_mask |= INSTCOMM_PROGRESS_MASK;
    ICU_LOG("Updated %%complete -> [%d]; op_state -> [%d]; action -> [%s]\n", static_cast<int>(p->percent_complete),
            op_state, action != nullptr ? action : "(null)");
}

// Replaces the key file as a whole (swd::atomic_write_file: a new file
// flushed to disk and renamed over the old one, then the directory flushed),
// so that it survives a reload that follows at once and a failure leaves the
// old file whole. 0, or the errno code after logging.
uint64_t write_key_file(const char *func, const std::string &path, const std::string &text)
{
    int e = swd::atomic_write_file(path, text);
    if (e == 0)
        return 0;
    ICU_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", func, path.c_str(), e, strerror(e));
    // The errno value is wrapped with the library's facility, so callers get the same kind of code
    // as from the read functions when a file cannot be opened.
    return swd::rc_errno(RC_FAC_INSTLIB, e);
}

} // namespace

// Overwrites the percentage with value divided by sub_ops, in whole numbers: 250 over 4
// sub-operations gives 62. With no sub-operations the percentage becomes 0, but state and action
// are still recorded.
extern "C" void instcomm_update_absolute_percent_complete(instcomm_progress_t *p, uint32_t sub_ops, uint32_t value,
                                                          int32_t op_state, const char *action)
{
    if (p == nullptr)
        return;
    if (sub_ops == 0) {
        ICU_LOG("No Active sub operations\n");
        p->percent_complete = 0;
    } else {
        p->percent_complete = value / sub_ops;
    }
    set_progress(p, op_state, action);
}

// Adds one share to the percentage instead of replacing it. Each share is rounded down, so three
// calls with 100 over 3 add 33 each and reach 99. With no sub-operations nothing changes, not even
// state and action.
extern "C" void instcomm_update_sub_op_percent_complete(instcomm_progress_t *p, uint32_t sub_ops, uint32_t value,
                                                        int32_t op_state, const char *action)
{
    if (p == nullptr)
        return;
    if (sub_ops == 0) {
        ICU_LOG("No Active sub operations\n");
        return;
    }
    p->percent_complete += value / sub_ops;
    set_progress(p, op_state, action);
}

// The text written here must keep matching the scan format in instcomm_read_rack_sl_num. A null
// serial is stored as an empty one, which that reader then rejects as unparsable.
extern "C" uint64_t instcomm_write_rack_sl_num(const char *serial, const char *dir, const char *file)
{
    ICU_LOG("Storing rack serial number :%s \n", serial != nullptr ? serial : "");
    return write_key_file("instcomm_write_rack_sl_num", key_path(dir, file),
                          swd::format("Rack Serial No: %s\n", serial != nullptr ? serial : ""));
}

// serial must have room for 256 bytes: up to 255 characters and the terminator. The scan stops at
// the first white space. A null serial is reported as a parse failure, after the file has been
// read.
extern "C" uint64_t instcomm_read_rack_sl_num(char *serial, const char *dir, const char *file)
{
    std::string path = key_path(dir, file);
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // Saved at once, because the logging call may change errno before the return code is
        // built.
        int e = errno;
        ICU_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", "instcomm_read_rack_sl_num", path.c_str(), e,
                strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) {
        ICU_ERR("%s: Error! Can't read file %s\n", "instcomm_read_rack_sl_num", path.c_str());
        return RC_INSTLIB_FAILED;
    }
    int n = serial != nullptr ? sscanf(line, "Rack Serial No: %255s\n", serial) : 0;
    if (n != 1) {
        ICU_ERR("%s: Error! can't parse line %s (retval=%d)\n", "instcomm_read_rack_sl_num", line, n);
        return RC_INSTLIB_FAILED;
    }
    return 0;
}

// The new value goes on the first line and the old one on the second, although the parameters come
// the other way round. The reader depends on this line order.
extern "C" uint64_t instcomm_write_preference_file(int32_t old_val, int32_t new_val, const char *dir, const char *file)
{
    ICU_LOG("pref old:%d, new:%d\n", old_val, new_val);
    return write_key_file("instcomm_write_preference_file", key_path(dir, file),
                          swd::format("New Preference Val: %d\nOld Preference Val: %d\n", new_val, old_val));
}

// Either output may be null when the caller does not need it. Both values must parse before one is
// stored, so a failure leaves the caller's variables as they were.
extern "C" uint64_t instcomm_read_preference_file(int32_t *old_val, int32_t *new_val, const char *dir, const char *file)
{
    std::string path = key_path(dir, file);
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        int e = errno;
        ICU_ERR("%s: File %s does not exist (errno=%d: %s)\n", "instcomm_read_preference_file", path.c_str(), e,
                strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    char line1[256], line2[256];
    uint64_t rc = 0;
    // The values are scanned into locals so that a bad second line cannot leave the caller with
    // only the new value.
    int n = 0, v_new = 0, v_old = 0;
    // The chain ends at the first step that fails and sets rc instead of returning, so the file is
    // closed below on every path.
    if (fgets(line1, sizeof line1, f) == nullptr) {
        ICU_ERR("%s: Cannot read file %s \n", "instcomm_read_preference_file", path.c_str());
        rc = RC_INSTLIB_FAILED;
    } else if ((n = sscanf(line1, "New Preference Val: %d\n", &v_new)) != 1) {
        ICU_ERR("%s: Cannot parse line %s (retval=%d)\n", "instcomm_read_preference_file", line1, n);
        rc = RC_INSTLIB_FAILED;
    } else if (fgets(line2, sizeof line2, f) == nullptr) {
        ICU_ERR("%s: Error! Can't read file %s\n", "instcomm_read_preference_file", path.c_str());
        rc = RC_INSTLIB_FAILED;
    } else if ((n = sscanf(line2, "Old Preference Val: %d\n", &v_old)) != 1) {
        ICU_ERR("%s: Cannot parse line %s (retval=%d)\n", "instcomm_read_preference_file", line2, n);
        rc = RC_INSTLIB_FAILED;
    }
    fclose(f);
    if (rc == 0) {
        if (new_val != nullptr)
            *new_val = v_new;
        if (old_val != nullptr)
            *old_val = v_old;
    }
    return rc;
}
