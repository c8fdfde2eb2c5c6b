/*
 * Puts the shared format flag and the metadata cache into a known state for a test. Both are
 * process-wide, so what one test sets stays until it is set again or the cache is emptied.
 */
#include "ldpath_services.h"

#include "instcomm_arch.h"
#include "instcomm_rpm_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace ldtest
{

void set_new_format(bool on)
{
    g_inst_pkg_fmt_info.is_new_pkg_fmt = on ? 1 : 0;
}

void seed_metadata(const std::string &element, int64_t build_time, const char *type, const char *presence)
{
    auto *rec = static_cast<package_mdata_t *>(calloc(1, sizeof(package_mdata_t)));
    ASSERT_NE(rec, nullptr);
    rec->name = strdup(element.c_str());
    rec->build_time = static_cast<uint64_t>(build_time);
    rec->package_type = type ? strdup(type) : nullptr;
    rec->package_presence = presence ? strdup(presence) : nullptr;
    // The cache's pieces run with its lock held; the record becomes the
    // cache's.
    ASSERT_EQ(pthread_mutex_lock(&gl_mdata_info.lock), 0);
    uint64_t rc = add_to_rpm_mdata_list(rec, element.c_str(), nullptr);
    pthread_mutex_unlock(&gl_mdata_info.lock);
    // When the cache refuses the record, it still belongs to this function and is freed here,
    // before the assertion below can return.
    if (rc != 0)
        instcomm_rpm_cleanup_package_mdata(&rec);
    ASSERT_EQ(rc, 0u) << element;
}

void reset_metadata()
{
    instcomm_rpm_cleanup_rpm_mdata_list();
}

} // namespace ldtest
