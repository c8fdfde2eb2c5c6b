// Placeholders of parts not built yet: the show output and the data-manager servers. Each is a
// weak definition (see instmgr_later.h); the definition of the name in this
// folder replaces it.
#include "instmgr_later.h"

extern "C" {
LATER uint64_t instmgr_edm_sh_ver_update(char **, uint32_t)
{
    not_built(__func__);
    return 0;
}
// The SDR's own views answered from the plane's lists are not built yet:
// their requests end at once with a failure.
LATER void instmgr_edm_show_inactive_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_show_inactive_reply *)
{
    not_built(__func__);
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
LATER void instmgr_edm_show_repository_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *)
{
    not_built(__func__);
    if (req != nullptr)
        regtree_edm_get_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
LATER void instmgr_edm_show_package_resp(regtree_edm_req_t *req, const wirec_tolv_sdr_get_repo_inv_reply *)
{
    not_built(__func__);
    if (req != nullptr)
        regtree_edm_list_resume(req, INSTMGR_EDM_RC_NO_ANSWER);
}
}
