// "show install issu stage" and "show install issu inventory": the ISSU
// director's stage and inventory, read from the director's data manager and
// answered as the director's own records under "/oper/swdeployd/gl/". Runs on
// the oper data-manager thread and keeps nothing between requests.
#include "core/instmgr_log.h"
#include "views/instmgr_edm.h"

#include "issudir.h"
#include "issuschema_records.h"
#include "rcode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

void director_failed(uint64_t rc)
{
    INSTMGR_LOG("Instmgr to ISSU director EDM request failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
}

// The director's inventory rows (released with free()).
struct Rows {
    ~Rows() { std::free(rows); }
    issudir_edm_inv_row_t *rows = nullptr;
    uint32_t count = 0;
};

uint64_t read_inventory(Rows &out)
{
    char item[32];
    std::snprintf(item, sizeof item, "%s/%d", "inventory", 0);
    uint64_t rc = issudir_edm_inv_get(item, &out.rows, &out.count);
    if (rc != 0)
        director_failed(rc);
    else if (out.rows == nullptr)
        out.count = 0;
    return rc;
}

isd_inv_info node_record(const issudir_edm_inv_row_t &row)
{
    return isd_inv_info{static_cast<int32_t>(row.node_id), static_cast<card_type_et_>(row.node_type),
                        static_cast<issu_node_role_et_>(row.issu_node_role),
                        static_cast<issudir_node_status_et_>(row.node_state),
                        static_cast<node_role_et_>(row.node_role)};
}

} // namespace

extern "C" {

uint64_t instmgr_edm_issu_stage_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    issudir_edm_stage_t stage{};
    if (uint64_t rc = issudir_edm_stage_get("stage", &stage); rc != 0) {
        director_failed(rc);
        return rc;
    }
    isd_stage_info rec{static_cast<isd_state_et_>(stage.state),
                       stage.node_cnt,
                       stage.ready_node_cnt,
                       stage.percentage,
                       static_cast<isd_issu_status_et_>(stage.issu_status),
                       static_cast<isd_error_et_>(stage.issu_error)};
    return instmgr_edm_set_parcel(req, &rec, &isd_stage_info_parcel, "parcel_encode failed, rc(%d): %s");
}

// Every node of the inventory in one container record; the key is not used.
uint64_t instmgr_edm_issu_inv_info_get(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    Rows rows;
    if (uint64_t rc = read_inventory(rows); rc != 0)
        return rc;
    std::unique_ptr<isd_inv_info, decltype(&std::free)> info(
        static_cast<isd_inv_info *>(std::calloc(rows.count != 0 ? rows.count : 1, sizeof(isd_inv_info))), &std::free);
    if (info == nullptr) {
        INSTMGR_LOG("%s: Failed to allocate memory for inv_info", __func__);
        return REGTREE_NOMEM;
    }
    for (uint32_t i = 0; i < rows.count; ++i)
        info.get()[i] = node_record(rows.rows[i]);
    isd_inv_info_container rec{};
    rec.Invinfo.count = rows.count;
    rec.Invinfo.items = info.get();
    return instmgr_edm_set_parcel(req, &rec, &isd_inv_info_container_parcel, "parcel_encode failed, rc(%d): %s");
}

// One "invdata" entry per node; the key is not used.
uint64_t instmgr_edm_issu_inv_info_datalist(regtree_edm_req_t *req, const regtree_edm_keys_t *)
{
    Rows rows;
    if (uint64_t rc = read_inventory(rows); rc != 0)
        return rc;
    swd::EdmDatalist list(__func__);
    uint32_t rc = list.create();
    for (uint32_t i = 0; i < rows.count && rc == 0; ++i) {
        isd_inv_info rec = node_record(rows.rows[i]);
        rc = list.add("invdata", &rec, &isd_inv_info_parcel, "parcel_encode failed, rc(%d): %s");
    }
    if (rc != 0)
        return rc;
    req->datalist = list.take();
    return 0;
}

} // extern "C"
