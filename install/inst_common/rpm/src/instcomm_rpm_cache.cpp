// The metadata cache: the list, its lock, lookups, emptying and single
// fields. The queries of a miss are in instcomm_rpm_query.cpp.
//
// Records are shared between the cache and the threads they were handed to:
// the cache keeps one reference per node, and every thread keeps a reference
// to each record it was handed by search_in_list until it looks up again
// after an emptying, empties the cache itself, or ends. So an emptying never
// frees a record that another thread is still reading.
#include "instcomm_rpm_cache.h"

#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_internal.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/rc.hpp"
#include "thrmark.h"
#include "tstamp.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <unordered_map>
#include <vector>

// Answers repeated questions about a package from a linked list instead of new rpm queries. A
// lookup turns the name into a key, takes the lock, walks the list and, on a miss, calls
// do_rpm_query, whose record must be registered through add_to_rpm_mdata_list. Nodes hold plain
// pointers, while g_owned holds the counted references that decide when a record is freed.
// search_in_list also parks a reference in the calling thread, and an emptying raises g_generation
// so that other threads drop theirs at a later lookup.
rpm_mdata_info_t gl_mdata_info = {nullptr, PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP};

namespace
{

using Shared = std::shared_ptr<const package_mdata_t>;

// The cache's references, by record; used under the cache's lock.
std::unordered_map<const package_mdata_t *, Shared> g_owned;
// Counts the emptyings.
std::atomic<uint64_t> g_generation{0};

// The references a thread holds to records that search_in_list handed it.
struct Holds {
    uint64_t generation = 0;
    std::vector<Shared> records;
};
// One set per thread, so hold needs no lock; its destructor drops the references when the thread
// ends.
thread_local Holds t_holds;

// Keeps a record alive for the calling thread. With generation 2 stored and 3 current, the older
// records are released before the new one is added, so pointers this thread got before the
// emptying must not be used afterwards.
void hold(const Shared &rec)
{
    uint64_t gen = g_generation.load();
    if (t_holds.generation != gen) {
        t_holds.records.clear();
        t_holds.generation = gen;
    }
    // A record already held is not added again, so repeated hits on one package do not grow the
    // list.
    for (const auto &r : t_holds.records)
        if (r == rec)
            return;
    t_holds.records.push_back(rec);
}

// The last reference to go frees the record. The cleanup function takes a non-const record, hence
// the cast; readers share it as const.
Shared make_shared_record(package_mdata_t *rec)
{
    return Shared(rec, [](const package_mdata_t *p) {
        auto *m = const_cast<package_mdata_t *>(p);
        instcomm_rpm_cleanup_package_mdata(&m);
    });
}

// Declared apart from its definition because GCC does not accept the attribute on a definition; it
// makes the compiler check the arguments against fmt.
void print_debugi(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debugi(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    swd::vformat_to(rpm_debug_info_g, RPM_DEBUG_INFO_LEN, fmt, ap);
    va_end(ap);
    RPM_PRINT_DEBUGI(rpm_debug_info_g);
}

// Takes the cache's lock: a try first, then a wait of at most 100 seconds
// (of the time-stamp clock) announced to the blocking markers.
uint64_t lock_cache(const char *func)
{
    int err = pthread_mutex_trylock(&gl_mdata_info.lock);
    // A try by the thread that already owns the mutex also gives EBUSY; the timed wait then fails
    // with EDEADLK, since the mutex is error-checking.
    if (err == EBUSY) {
        // pthread_mutex_timedlock wants an absolute time, not a duration. 100 x 1,000,000,000 ns
        // does not fit in 32 bits, hence the uint64_t.
        timespec deadline = swd::realtime_after(tstamp_real_wait_ns(uint64_t(RPM_MDATA_LOCK_WAIT_SEC) * 1000000000ULL));
        thrmark_set_mutex_block(&gl_mdata_info.lock, func, __LINE__);
        err = pthread_mutex_timedlock(&gl_mdata_info.lock, &deadline);
        thrmark_unset_mutex_block();
    }
    if (err != 0) {
        IRPM_ERR("RPMERROR: %s Failed to lock mutex %s\n", func, strerror(err));
        return swd::rc_errno(RC_FAC_INSTLIB, err);
    }
    return 0;
}

void unlock_cache()
{
    int err = pthread_mutex_unlock(&gl_mdata_info.lock);
    if (err != 0)
        IRPM_ERR("RPMWARNING: Failed to unlock mutex %s\n", strerror(err));
}

// A NULL root on either side matches: a node stored under /mnt answers a lookup without a root,
// but not one for /srv.
bool roots_match(const char *node_root, const char *root)
{
    return node_root == nullptr || root == nullptr || std::strcmp(node_root, root) == 0;
}

// The lookup under the lock: the first node of the key (and a matching
// root), else the queries of a miss.
uint64_t find_or_query(const char *rpm_name, uint32_t installed, const char *root, Shared &out)
{
    out.reset();
    char key[RPM_MDATA_KEY_LEN];
    // The key is built before locking, so a name that fails here needs no unlock.
    uint64_t rc = add_arch_to_rpm_name(rpm_name, key);
    if (rc != 0) {
        IRPM_ERR("RPMERROR: %s rc = %ld\n", "search_in_list", static_cast<long>(rc));
        return rc;
    }
    rc = lock_cache("search_in_list");
    if (rc != 0)
        return rc;
    print_debugi("THRPMINFO: Locked by thread %ld\n", static_cast<long>(pthread_self()));
    if (gl_mdata_info.head == nullptr)
        IRPM_LOG("RPMINFO: Rpm install database is empty. Do rpm query\n");
    for (rpm_mdata_node_t *n = gl_mdata_info.head; n != nullptr; n = n->next) {
        print_debugi("Searching for %s Comparing with %s", key, n->key);
        // New nodes go to the head, so the latest match wins. The installed argument plays no part
        // in a hit; it only steers the query of a miss.
        if (std::strcmp(n->key, key) == 0 && roots_match(n->root, root)) {
            RPM_PRINT_DEBUGI("RPMINFO: Element found in rpm install database");
            // Copying the reference under the lock keeps the record alive when another thread
            // empties the cache right after the unlock.
            out = g_owned[n->mdata];
            break;
        }
    }
    if (!out) {
        IRPM_LOG("RPMINFO: %s not found in rpm install database Do rpm query\n", key);
        // The lock stays held during the queries, so other lookups wait for them. The reference is
        // then fetched by pointer, which relies on the query having entered the record in g_owned.
        package_mdata_t *rec = do_rpm_query(rpm_name, installed, root);
        if (rec == nullptr)
            rc = irpm::RC_NULL;
        else
            out = g_owned[rec];
    }
    unlock_cache();
    return rc;
}

std::string local_card_arch()
{
    static std::once_flag once;
    static std::string arch;
    // Asked once per process; other threads wait here until the text is ready. Trailing newlines
    // and blanks are cut because the text becomes the middle of a key.
    std::call_once(once, [] {
        char *a = nullptr;
        instcomm_get_local_card_arch(&a);
        arch = a ? a : "x86_64";
        std::free(a);
        while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' '))
            arch.pop_back();
    });
    return arch;
}

} // namespace

// The reference goes to the caller alone and is not added to t_holds, so the thread's later
// lookups do not affect it.
uint64_t pkgmeta::cache_lookup(const char *rpm_name, uint32_t installed, const char *root, Shared &out)
{
    if (rpm_name == nullptr) {
        IRPM_ERR("RPMERROR: rpm_name is empty\n");
        return irpm::RC_NULL;
    }
    return find_or_query(rpm_name, installed, root, out);
}

// Sets *mdata to NULL when the lookup fails, but leaves it untouched when rpm_name or mdata is
// NULL.
extern "C" uint64_t search_in_list(const char *rpm_name, uint32_t installed, package_mdata_t **mdata, const char *root)
{
    if (rpm_name == nullptr) {
        IRPM_ERR("RPMERROR: rpm_name is empty\n");
        return irpm::RC_NULL;
    }
    if (mdata == nullptr) {
        IRPM_ERR("RPMERROR: bundle_mdata_p is NULL\n");
        return irpm::RC_NULL;
    }
    // This local reference covers the gap between the unlock in find_or_query and the call to
    // hold.
    Shared rec;
    uint64_t rc = find_or_query(rpm_name, installed, root, rec);
    if (rec)
        hold(rec);
    *mdata = const_cast<package_mdata_t *>(rec.get());
    return rc;
}

// The caller must hold the lock, as the list and g_owned are changed without taking it. On the
// returns before g_owned takes over, the record still belongs to the caller.
extern "C" uint64_t add_to_rpm_mdata_list(package_mdata_t *mdata, const char *rpm_name, const char *root)
{
    if (mdata == nullptr || rpm_name == nullptr)
        return irpm::RC_NULL;
    auto *node = static_cast<rpm_mdata_node_t *>(std::calloc(1, sizeof(rpm_mdata_node_t)));
    if (node == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to allocate memory for rpm mdata list rc = %ld\n", "add_to_rpm_mdata_list",
                 static_cast<long>(irpm::RC_NOMEM));
        return irpm::RC_NOMEM;
    }
    if (root != nullptr && (node->root = strdup(root)) == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to allocate memory for root rc = %ld\n", "add_to_rpm_mdata_list",
                 static_cast<long>(irpm::RC_NOMEM));
        std::free(node);
        return irpm::RC_NOMEM;
    }
    char key[RPM_MDATA_KEY_LEN];
    uint64_t rc = add_arch_to_rpm_name(rpm_name, key);
    if (rc != 0) {
        IRPM_ERR("RPMERROR: %s\n", "add_to_rpm_mdata_list");
        std::free(node->root);
        std::free(node);
        return rc;
    }
    if ((node->key = strdup(key)) == nullptr) {
        IRPM_ERR("RPMERROR: %s Failed to allocate memory for rpmmdata node rc = %ld\n", "add_to_rpm_mdata_list",
                 static_cast<long>(irpm::RC_NOMEM));
        std::free(node->root);
        std::free(node);
        return irpm::RC_NOMEM;
    }
    try {
        g_owned[mdata] = make_shared_record(mdata);
    } catch (const std::bad_alloc &) {
        std::free(node->key);
        std::free(node->root);
        std::free(node);
        return irpm::RC_NOMEM;
    }
    // Linked last, when the node is complete, so a failed step above leaves the list as it was.
    node->mdata = mdata;
    node->next = gl_mdata_info.head;
    gl_mdata_info.head = node;
    print_debugi("Successfully added mdata for %s", key);
    display_list();
    return 0;
}

// Does not repair the list: the caller must have unlinked the node, saved its next pointer and
// taken the lock. A record without an entry in g_owned has no counted owner and is freed directly.
extern "C" void instcomm_rpm_cleanup_rpm_mdata_list_td_node(rpm_mdata_node_t *node)
{
    if (node == nullptr)
        return;
    if (node->mdata != nullptr) {
        auto it = g_owned.find(node->mdata);
        if (it != g_owned.end())
            g_owned.erase(it); // freed when no thread holds it any more
        else
            instcomm_rpm_cleanup_package_mdata(&node->mdata);
    }
    std::free(node->key);
    std::free(node->root);
    std::free(node);
}

extern "C" uint64_t instcomm_rpm_cleanup_rpm_mdata_list(void)
{
    // The thread's own references go first: it empties the cache, so it is
    // done with what it was handed.
    t_holds.records.clear();
    uint64_t rc = lock_cache("instcomm_rpm_cleanup_rpm_mdata_list");
    if (rc != 0)
        return rc; // nothing is freed without the lock
    display_list();
    rpm_mdata_node_t *n = gl_mdata_info.head;
    gl_mdata_info.head = nullptr;
    while (n != nullptr) {
        rpm_mdata_node_t *next = n->next;
        instcomm_rpm_cleanup_rpm_mdata_list_td_node(n);
        n = next;
    }
    g_owned.clear();
    // Raised under the lock. This thread's own generation stays behind, so its next hold clears an
    // already empty list and catches up.
    g_generation.fetch_add(1);
    IRPM_LOG("RPMINFO: RPM mdata list cleaned\n");
    unlock_cache();
    return 0;
}

// With x86_64 as local architecture, /tmp/foo-1.0-r0.x86_64.rpm loses its directory,
// foo-1.0-r0.x86_64 gains .rpm if its architecture is recognised, and foo-1.0-r0 gains
// .x86_64.rpm. A name without a dot gets no suffix.
extern "C" uint64_t add_arch_to_rpm_name(const char *rpm_name, char *key)
{
    if (rpm_name == nullptr) {
        IRPM_ERR("RPMERROR: rpm_name is NULL\n");
        return irpm::RC_NULL;
    }
    if (key == nullptr) {
        IRPM_ERR("RPMERROR: copy_bundle_file is NULL\n");
        return irpm::RC_NULL;
    }
    const char *slash = std::strrchr(rpm_name, '/');
    const char *base = slash ? slash + 1 : rpm_name;
    std::snprintf(key, RPM_MDATA_KEY_LEN, "%s", base);
    print_debugi("RPMDEBUG: Argument rpm_name %s changed to %s", rpm_name, key);
    const char *dot = std::strrchr(key, '.');
    if (dot == nullptr)
        return 0;
    if (strncasecmp(dot, ".rpm", 4) == 0) {
        print_debugi("Argument %s is in rpm_format", key);
        return 0;
    }
    std::string suffix;
    if (instcomm_get_arch_from_pkg_name(key) != nullptr)
        suffix = ".rpm";
    else
        suffix = "." + local_card_arch() + ".rpm";
    size_t len = std::strlen(key);
    // Leaves room for the terminator: with the 11 characters of .x86_64.rpm, a name of 488 fits
    // (499 in all) and one of 489 is refused.
    if (len + suffix.size() >= RPM_MDATA_KEY_LEN) {
        IRPM_ERR(suffix == ".rpm" ? "RPMWARNING: Not enough space to add .rpm\n"
                                  : "RPMWARNING: Not enough space to add arch_suffix\n");
        return 12;
    }
    std::memcpy(key + len, suffix.c_str(), suffix.size() + 1);
    return 0;
}

extern "C" uint64_t get_rpm_field(const char *rpm_name, const char *tag, uint32_t installed, char **value,
                                  const char *root)
{
    uint64_t rc = 0;
    Shared rec;
    const char *field = nullptr;
    if (tag == nullptr || value == nullptr) {
        rc = irpm::RC_NULL;
    } else if ((rc = pkgmeta::cache_lookup(rpm_name, installed, root, rec)) != 0 || !rec) {
        // Stands for whatever went wrong in the lookup; the lookup's own code reaches neither the
        // caller nor the log line below.
        rc = 5;
    } else {
        static const struct {
            const char *tag;
            char *package_mdata_t::*field;
        } fields[] = {
            {"restarttype", &package_mdata_t::restart_type},
            {"release", &package_mdata_t::release},
            {"packagetype", &package_mdata_t::package_type},
            {"license", &package_mdata_t::license},
            {"vmtype", &package_mdata_t::os},
            {"name", &package_mdata_t::name},
            {"arch", &package_mdata_t::arch},
            {"packagepresence", &package_mdata_t::package_presence},
        };
        // Separates an unknown tag (22) from a known one whose field is NULL (RC_NULL). On success
        // the caller owns the strdup copy, made while rec still keeps the source alive.
        bool known = false;
        for (const auto &f : fields) {
            if (std::strcmp(f.tag, tag) == 0) {
                known = true;
                field = rec.get()->*f.field;
                break;
            }
        }
        if (!known) {
            IRPM_ERR("RPMERROR: Rpm tag %s handling not found\n", tag);
            rc = 22;
        } else if (field == nullptr) {
            rc = irpm::RC_NULL;
        } else if ((*value = strdup(field)) == nullptr) {
            rc = irpm::RC_NOMEM;
        } else {
            IRPM_LOG("RPMINFO: Rpm %s Tag %s Tag Value %s\n", rpm_name, tag, field);
        }
    }
    if (rc != 0)
        IRPM_ERR("RPMERROR: %s Failed to get rpm tag value rc=%ld rpm %s\n", "get_rpm_field", static_cast<long>(rc),
                 rpm_name ? rpm_name : "NULL");
    return rc;
}

// The marker file is checked on each call, so debug output can be switched on while the process
// runs.
extern "C" void RPM_PRINT_DEBUGI(const char *text)
{
    if (text != nullptr && inst_marker_exists("/tmp/debug_rpm_install"))
        IRPM_LOG("RPMDEBUG: %s\n", text);
}

// Needs the cache's lock, since it walks the list. The message for an empty list is logged even
// without the marker; the records are printed only with it.
extern "C" void display_list(void)
{
    if (gl_mdata_info.head == nullptr) {
        IRPM_LOG("RPMINFO: RPM DB is empty\n");
        return;
    }
    if (!inst_marker_exists("/tmp/debug_rpm_install"))
        return;
    RPM_PRINT_DEBUGI("----------Printing rpm mdata info-----------");
    for (rpm_mdata_node_t *n = gl_mdata_info.head; n != nullptr; n = n->next) {
        print_debugi("RPM info for %s\n", n->key);
        print_package_mdata(n->mdata);
    }
    RPM_PRINT_DEBUGI("----------Ending -----------------");
}
