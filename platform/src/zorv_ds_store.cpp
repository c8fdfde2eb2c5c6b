// Publication files of the directory service (zorv_ds_store.h).
#include "zorv_ds_store.h"

#include "swd/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace swd::ds
{

namespace
{

// First line of each publication; decode refuses a file that starts otherwise.
const char k_magic[] = "swdds1";
// Far above what the entries of one publishing handle take (an endpoint is
// at most ZORV_DS_ENDPOINT_MAX bytes); a larger file is not a publication.
constexpr off_t k_max_publication = 1 << 20;

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A present value starts with "x" and an absent one is "-", so an empty string ("x") stays
// distinct from none. No token is ever empty or holds a blank, which decode needs to split lines
// at blanks.
std::string field(bool present, const std::string &s)
{
    return present ? "x" + hex(reinterpret_cast<const uint8_t *>(s.data()), s.size()) : "-";
}

std::string field(bool present, const std::vector<uint8_t> &v)
{
    return present ? "x" + hex(v.data(), v.size()) : "-";
}

bool unhex(const std::string &w, bool *present, std::vector<uint8_t> &out)
{
    out.clear();
    if (w == "-") {
        *present = false;
        return true;
    }
    // "x6f6b" gives the two bytes of "ok" and "x" alone an empty value; an odd number of digits is
    // refused.
    if (w.empty() || w[0] != 'x' || (w.size() - 1) % 2 != 0)
        return false;
    *present = true;
    for (size_t i = 1; i < w.size(); i += 2) {
        int v = 0;
        if (std::sscanf(w.c_str() + i, "%2x", &v) != 1)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool unhex(const std::string &w, bool *present, std::string &out)
{
    std::vector<uint8_t> v;
    if (!unhex(w, present, v))
        return false;
    out.assign(v.begin(), v.end());
    return true;
}

// One live publication file. The modification time, in nanoseconds, and the name fix its place in
// the scan result.
struct Found {
    std::string name;
    uint64_t mtime;
    pid_t pid;
    std::vector<Entry> entries;
};

// Reads one publication when its publisher still holds it: a regular file
// of root or of this user (no link, no FIFO), of at most k_max_publication
// bytes.
bool read_live(const std::string &path, Found &f)
{
    swd::UniqueFd held;
    struct stat st {
    };
    if (swd::open_state_file(path, &held, &st) != 0 || st.st_size > k_max_publication)
        return false;
    int fd = held.release();
    // The publisher holds an exclusive lock for as long as it lives, so getting a shared one means
    // that it is gone. flock locks belong to the open file, so this process's own publications
    // also show as held.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Its publisher has ended. The name is removed only while it is still
        // this file: a publisher that updates renames a new one over it.
        struct stat now {
        };
        if (lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            unlink(path.c_str());
        close(fd);
        return false;
    }
    std::string text;
    // No lock is needed for reading: write_locked gives a file its final name only once its
    // content is complete.
    int err = swd::read_bounded(fd, k_max_publication, &text);
    close(fd);
    if (err != 0)
        return false;
    // A time of 2 s and 500000000 ns becomes 2500000000.
    f.mtime = uint64_t(st.st_mtim.tv_sec) * 1000000000ULL + uint64_t(st.st_mtim.tv_nsec);
    return decode(text, f.entries);
}

} // namespace

// Builds the C structures over `src` without copying strings or bytes, so `src` must outlive the
// view and stay unchanged.
CView::CView(std::vector<Entry> &src)
{
    // Both vectors get their full size first, so the references and pointers taken in the loop
    // stay valid.
    entries.resize(src.size());
    attrs.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        Entry &e = src[i];
        zorv_ds_service_entry_t &c = entries[i];
        c.value = e.value;
        // Null tells the callback that no instance was given, as opposed to an empty one.
        c.instance = e.has_instance ? e.instance.data() : nullptr;
        c.endpoint = e.endpoint.empty() ? nullptr : e.endpoint.data();
        c.endpoint_len = static_cast<uint32_t>(e.endpoint.size());
        for (Attr &a : e.attrs) {
            msgchan_attr_t m{};
            m.presence = a.presence;
            m.key = a.key;
            m.ival = a.ival;
            m.text = (a.presence & MSGCHAN_ATTR_TEXT) ? a.text.data() : nullptr;
            m.bytes = (a.presence & MSGCHAN_ATTR_BYTES) ? a.bytes.data() : nullptr;
            m.bytes_len = static_cast<uint32_t>(a.bytes.size());
            attrs[i].push_back(m);
        }
        c.attr_count = static_cast<uint32_t>(attrs[i].size());
        // Taken only after the last push_back, which could have moved the array.
        c.attrs = attrs[i].empty() ? nullptr : attrs[i].data();
    }
}

// The name becomes a single directory name: without "/" it cannot leave the root, and a leading
// dot is refused, which also rules out "." and "..".
bool valid_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '.' || std::strlen(name) > ZORV_DS_NAME_MAX)
        return false;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    }
    return true;
}

// Makes a deep copy, so the caller may free its data after publishing. Returns 0 or EINVAL; on
// EINVAL `out` may hold the entries before the bad one and is not to be used.
int copy_entries(const zorv_ds_publish_info_t *info, std::vector<Entry> &out)
{
    out.clear();
    if (info->entry_count && info->entries == nullptr)
        return EINVAL;
    for (uint32_t i = 0; i < info->entry_count; ++i) {
        const zorv_ds_service_entry_t &c = info->entries[i];
        if (c.endpoint_len > ZORV_DS_ENDPOINT_MAX || (c.endpoint_len && c.endpoint == nullptr) ||
            (c.attr_count && c.attrs == nullptr))
            return EINVAL;
        Entry e;
        e.value = c.value;
        e.has_instance = c.instance != nullptr;
        if (c.instance)
            e.instance = c.instance;
        e.endpoint.assign(c.endpoint, c.endpoint + c.endpoint_len);
        for (uint32_t k = 0; k < c.attr_count; ++k) {
            const msgchan_attr_t &m = c.attrs[k];
            Attr a;
            a.presence = m.presence;
            a.key = m.key;
            a.ival = m.ival;
            // A presence bit without a pointer behind it is cleared, so encode and CView can rely
            // on the bit alone.
            if ((m.presence & MSGCHAN_ATTR_TEXT) && m.text)
                a.text = m.text;
            else
                a.presence &= ~MSGCHAN_ATTR_TEXT;
            // Zero bytes with a null pointer still count as present, since an empty value is
            // valid.
            if ((m.presence & MSGCHAN_ATTR_BYTES) && (m.bytes || m.bytes_len == 0))
                a.bytes.assign(m.bytes, m.bytes + m.bytes_len);
            else
                a.presence &= ~MSGCHAN_ATTR_BYTES;
            e.attrs.push_back(std::move(a));
        }
        out.push_back(std::move(e));
    }
    return 0;
}

// Writes one line per entry, followed by one per attribute. Value 7 with instance "a1", no
// endpoint and no attributes gives "entry 7 x6131 - 0". Equal entries give equal text, which scan
// relies on for its signature.
std::string encode(const std::vector<Entry> &entries)
{
    std::ostringstream o;
    o << k_magic << "\n";
    for (const Entry &e : entries) {
        o << "entry " << e.value << " " << field(e.has_instance, e.instance) << " "
          << field(!e.endpoint.empty(), e.endpoint) << " " << e.attrs.size() << "\n";
        for (const Attr &a : e.attrs)
            o << "attr " << a.presence << " " << a.key << " " << a.ival << " "
              << field(a.presence & MSGCHAN_ATTR_TEXT, a.text) << " " << field(a.presence & MSGCHAN_ATTR_BYTES, a.bytes)
              << "\n";
    }
    return o.str();
}

// Reads back what encode writes and refuses the whole text at the first line that does not fit.
// `out` may then be partly filled.
bool decode(const std::string &text, std::vector<Entry> &out)
{
    out.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != k_magic)
        return false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string kind, inst, ep;
        size_t nattr = 0;
        Entry e;
        if (!(l >> kind >> e.value >> inst >> ep >> nattr) || kind != "entry")
            return false;
        bool present = false;
        // `present` is not kept for the endpoint: a missing one is simply empty.
        if (!unhex(inst, &e.has_instance, e.instance) || !unhex(ep, &present, e.endpoint))
            return false;
        // The count in the entry line decides how many lines belong to it; running out of them is
        // an error.
        for (size_t i = 0; i < nattr; ++i) {
            if (!std::getline(in, line))
                return false;
            std::istringstream al(line);
            Attr a;
            std::string t, b;
            if (!(al >> kind >> a.presence >> a.key >> a.ival >> t >> b) || kind != "attr")
                return false;
            // The attribute's own `presence` bits say what is set, so the flags from unhex are not
            // used.
            if (!unhex(t, &present, a.text) || !unhex(b, &present, a.bytes))
                return false;
            e.attrs.push_back(std::move(a));
        }
        out.push_back(std::move(e));
    }
    return true;
}

// Returns the descriptor that holds the lock, which the caller owns and keeps open while the
// publication stands, or -1 with errno set.
int write_locked(const std::string &svc_dir, const std::string &file, const std::vector<Entry> &entries)
{
    // The leading dot hides the unfinished file from scan.
    std::string tmp = svc_dir + "/." + file;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    int err = 0;
    // The order matters: the lock is taken and the content written before the rename, so a scanner
    // never meets the final name unlocked or half written. The lock belongs to the file and
    // survives the rename.
    if (flock(fd, LOCK_EX) != 0 || swd::write_all(fd, encode(entries)) != 0 ||
        rename(tmp.c_str(), (svc_dir + "/" + file).c_str()) != 0)
        err = errno ? errno : EIO;
    if (err) {
        unlink(tmp.c_str());
        close(fd);
        // Restored because unlink and close may have changed errno.
        errno = err;
        return -1;
    }
    return fd;
}

// Collects the live publications of one service. A directory that cannot be opened gives an empty
// result, the same as a service without publishers.
Scan scan(const std::string &svc_dir, const std::string &instance)
{
    Scan out;
    DIR *d = opendir(svc_dir.c_str());
    if (d == nullptr)
        return out;
    std::vector<Found> found;
    while (dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        Found f;
        f.name = de->d_name;
        // Parsing stops at the dot, so "1234.2" gives 1234.
        f.pid = static_cast<pid_t>(std::strtol(de->d_name, nullptr, 10));
        if (read_live(svc_dir + "/" + f.name, f))
            found.push_back(std::move(f));
    }
    closedir(d);
    // readdir returns names in no fixed order; sorting by age, then name, keeps the signature from
    // changing without cause.
    std::sort(found.begin(), found.end(),
              [](const Found &a, const Found &b) { return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name; });
    for (Found &f : found) {
        // Added before the instance filter, so publishers without a matching entry are watched
        // too.
        out.pids.push_back(f.pid);
        out.signature += f.name + "\n";
        for (Entry &e : f.entries) {
            if (!instance.empty() && (!e.has_instance || e.instance != instance))
                continue;
            out.entries.push_back(std::move(e));
        }
    }
    // The signature covers file names and matching entries but no times. It is empty exactly when
    // nothing matches, which rescan reads as "not there".
    if (!out.entries.empty())
        out.signature += encode(out.entries);
    else
        out.signature.clear();
    return out;
}

} // namespace swd::ds
