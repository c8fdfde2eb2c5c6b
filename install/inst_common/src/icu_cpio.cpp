// Member names of cpio archives, checked before unpacking.
#include "icu_cpio.h"

#include "icu_internal.h"
#include "icu_proc.h"

#include <sstream>
#include <string>

bool icu::cpio_members_safe(const std::string &archive)
{
    std::string out, err;
    // No shell: the archive's name is one argument of zcat.
    int status =
        icu::run_argv({"bash", "-c", "zcat -f -- \"$1\" | cpio -it --quiet", "cpio_list", archive}, &out, &err);
    if (status != 0) {
        ICU_ERR("Unable to list the archive %s: %s\n", archive.c_str(), err.c_str());
        return false;
    }
    std::istringstream lines(out);
    std::string name;
    while (std::getline(lines, name)) {
        if (!name.empty() && name[0] == '/')
            return false;
        std::istringstream parts(name);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part == "..")
                return false;
        }
    }
    return true;
}
