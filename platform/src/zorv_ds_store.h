// Publication files of the directory service: one file per publishing handle
// in "<ds dir>/<service name>/", named "<pid>.<handle>", written through a
// dot-file and a rename, and locked (flock) by its publisher for as long as
// the publication stands. A file nobody holds any more is a publication of an
// ended process and is ignored (and removed when allowed).
#pragma once

#include "zorv_ds.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace swd::ds
{

struct Attr {
    uint32_t presence = 0, key = 0, ival = 0;
    std::string text;
    std::vector<uint8_t> bytes;
};

struct Entry {
    uint32_t value = 0;
    bool has_instance = false;
    std::string instance;
    std::vector<uint8_t> endpoint;
    std::vector<Attr> attrs;
};

// Entries in the C layout, pointing into a vector of Entry.
struct CView {
    std::vector<zorv_ds_service_entry_t> entries;
    std::vector<std::vector<msgchan_attr_t>> attrs;
    explicit CView(std::vector<Entry> &src);
};

// A service name is 1 to ZORV_DS_NAME_MAX of [A-Za-z0-9_.-], not starting with '.'.
bool valid_name(const char *name);

// Copies and checks the entries of a publication (EINVAL when an endpoint is too long).
int copy_entries(const zorv_ds_publish_info_t *info, std::vector<Entry> &out);

std::string encode(const std::vector<Entry> &entries);
bool decode(const std::string &text, std::vector<Entry> &out);

// Writes the publication of `file` (a name in `svc_dir`) and returns the
// descriptor that holds its lock, or -1 with errno.
int write_locked(const std::string &svc_dir, const std::string &file, const std::vector<Entry> &entries);

// The live publications in `svc_dir`, oldest first, with their publishers' pids;
// entries filtered by instance when `instance` is not empty. A missing
// directory is no publication.
struct Scan {
    std::vector<Entry> entries;
    std::vector<pid_t> pids;
    std::string signature; // equal scans have equal signatures
};
Scan scan(const std::string &svc_dir, const std::string &instance);

} // namespace swd::ds
