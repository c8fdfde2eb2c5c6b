// Download of one file over HTTPS through the HTTP client service: the start
// routine, its download thread and the service's response callback.
//
// Three threads meet: the caller, which joins the download thread; the
// download thread, which waits for the response; and the service's thread,
// which runs the response callback. The callback and the waiter share
// request_done, req_status_id, msg_buf and the current session id under
// callback_done_mutex. The mutex and the condition variable are initialised
// once for the process, and a process-wide lock lets one download run at a
// time, so a late response of an ended download (its session already
// unregistered) never touches the next one's state.
#include "ops/add/instmgr_https.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_gl.h"
#include "generic/instmgr_entry.h"
#include "swd/clock.hpp"
#include "swd/secret.hpp"
#include "thrmark.h"
#include "tstamp.h"
#include "zorv_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
uint8_t instmgr_httpc_sid;
pthread_mutex_t callback_done_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_cond_t callback_done = PTHREAD_COND_INITIALIZER;
int request_done;
int req_status_id;
char msg_buf[INSTMGR_HTTPS_TEXT_LEN];
}

namespace
{
// The service's application-name field takes the first 20 characters of
// this name, without a terminator.
constexpr char k_app_name[] = "instmgr_https_install_add";
constexpr uint32_t k_http_ok = 200;
constexpr uint32_t k_http_not_found = 404;
constexpr char k_ssl_error[] = "Error during SSL communication";

std::mutex g_one_download;

void wipe(void *p, size_t n)
{
    if (p)
        explicit_bzero(p, n);
}

// Frees a heap string that may hold a secret, overwriting it first.
void free_secret(char *s)
{
    if (s) {
        wipe(s, strlen(s));
        free(s);
    }
}

void copy_bounded(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Takes a mutex, announcing the block to the platform when it is contended.
void lock_announced(pthread_mutex_t *m, const char *what)
{
    if (pthread_mutex_trylock(m) == 0)
        return;
    thrmark_set_mutex_block(m, what, __LINE__);
    pthread_mutex_lock(m);
    thrmark_unset_mutex_block();
}

void lock_download()
{
    if (g_one_download.try_lock())
        return;
    thrmark_set_mutex_block(&g_one_download, "https download", __LINE__);
    g_one_download.lock();
    thrmark_unset_mutex_block();
}

// Clears the shared state before a download; no session is current.
void reset_shared_state()
{
    lock_announced(&callback_done_mutex, "callback_done_mutex");
    request_done = 0;
    req_status_id = 0;
    msg_buf[0] = '\0';
    instmgr_httpc_sid = 0;
    pthread_mutex_unlock(&callback_done_mutex);
}

// Waits for the response of the current session, at most the response limit
// of the tstamp clock. True when it arrived; status and text then hold it.
bool wait_for_response(https_download_result *res)
{
    const uint64_t deadline = tstamp_get_stamp_fast() + INSTMGR_HTTPS_RESPONSE_LIMIT_S * 1000000000ULL;
    lock_announced(&callback_done_mutex, "callback_done_mutex");
    while (!request_done) {
        uint64_t ns = swd::clock_slice_ns(deadline);
        if (ns == 0)
            break;
        timespec until = swd::realtime_after(ns);
        thrmark_set_wait_block("callback_done", __LINE__);
        pthread_cond_timedwait(&callback_done, &callback_done_mutex, &until);
        thrmark_unset_wait_block();
    }
    bool done = request_done != 0;
    if (done) {
        res->status = static_cast<uint32_t>(req_status_id);
        copy_bounded(res->text, INSTMGR_HTTPS_TEXT_LEN, res->status == k_http_ok ? "Download Success" : msg_buf);
    }
    pthread_mutex_unlock(&callback_done_mutex);
    return done;
}

void set_failure(https_download_result *res, const char *text)
{
    res->status = INSTMGR_HTTPS_INTERNAL_ERROR;
    copy_bounded(res->text, INSTMGR_HTTPS_TEXT_LEN, text);
}

void release_request(https_download_req &req)
{
    free_secret(req.url);
    free(req.dest_file);
    wipe(req.user, sizeof req.user);
    wipe(req.password, sizeof req.password);
    req.url = req.dest_file = nullptr;
}
} // namespace

extern "C" void instmgr_https_set_app_params(httpc_app_params_t *params, const char *user, const char *password)
{
    if (!params) {
        INSTMGR_LOG("NULL pointer passed\n");
        return;
    }
    std::memcpy(params->app_name, k_app_name, sizeof params->app_name);
    params->app_mode = HTTPC_MODE_CALLBACK;
    params->present |= HTTPC_APP_NAME | HTTPC_APP_MODE;
    if (user && *user) {
        copy_bounded(params->user_id, sizeof params->user_id, user);
        params->present |= HTTPC_APP_USER;
    }
    if (password && *password) {
        copy_bounded(params->password, sizeof params->password, password);
        params->present |= HTTPC_APP_PASSWORD;
    }
}

// "scheme://user:password@host/...": the user part runs to the last '@'
// (a password may hold '@', ':' and ';'); the user is its text before the
// first ':', the password the rest. Each is handed out in a buffer of 128
// characters (an absent one empty).
extern "C" void instmgr_https_parse_url_credentials(char *url, char **user, char **password)
{
    *user = *password = nullptr;
    if (!url || !strchr(url, '@')) {
        INSTMGR_LOG("NO user or password in URL");
        return;
    }
    std::string_view text(url);
    std::optional<std::string_view> name = swd::source_user(text);
    if (!name || name->empty())
        return;
    std::optional<swd::SecretSpan> span = swd::source_password(text);
    char *u = static_cast<char *>(calloc(1, INSTMGR_HTTPS_USER_LEN));
    if (!u) {
        INSTMGR_LOG("Failed allocate memory while parsing inputs\n");
        return;
    }
    char *p = static_cast<char *>(calloc(1, INSTMGR_HTTPS_PASSWORD_LEN));
    if (!p) {
        INSTMGR_LOG("Failed allocate memory while parsing passwd\n");
        free(u);
        return;
    }
    std::snprintf(u, INSTMGR_HTTPS_USER_LEN, "%.*s", static_cast<int>(name->size()), name->data());
    if (span)
        std::snprintf(p, INSTMGR_HTTPS_PASSWORD_LEN, "%.*s", static_cast<int>(span->end - span->begin),
                      url + span->begin);
    *user = u;
    *password = p;
}

extern "C" int instmgr_https_session_register(https_download_req *req)
{
    if (!req)
        return 1;
    httpc_app_params_t params;
    httpc_init_app_params(&params);
    instmgr_https_set_app_params(&params, req->user, req->password);
    uint8_t sid = 0;
    uint64_t rc = httpc_session_register(&params, &sid);
    wipe(&params, sizeof params);
    if (static_cast<uint32_t>(rc) != 0) {
        INSTMGR_LOG("[https]: Failed register with http_client status code %d \n", static_cast<int>(rc));
        return static_cast<int>(static_cast<uint32_t>(rc));
    }
    lock_announced(&callback_done_mutex, "callback_done_mutex");
    instmgr_httpc_sid = sid;
    pthread_mutex_unlock(&callback_done_mutex);
    INSTMGR_LOG("[https]: Successfully registered with http_client session ID = %u   \n", sid);
    return 0;
}

extern "C" int instmgr_https_send_get_request(https_download_req *req)
{
    if (!req || !req->url) {
        fprintf(stderr, "[https]: NULL pointer as URL\n");
        return 1;
    }
    if (!req->dest_file) {
        INSTMGR_LOG("[https]: NULL pointer passed for file location\n");
        return 1;
    }
    httpc_app_params_t app;
    httpc_init_app_params(&app);
    instmgr_https_set_app_params(&app, req->user, req->password);
    INSTMGR_LOG("[https]:sent download request to client\n");
    httpc_request_params_t params;
    httpc_init_request_params(&params, HTTPC_METHOD_GET);
    // The service gets the password with the session's credentials only:
    // read from the URL by another parser, a password holding '@' or '/'
    // would be split there.
    params.url = strdup(swd::source_without_password(req->url).c_str());
    params.app_params = &app;
    params.body_to = HTTPC_BODY_TO_FILE;
    copy_bounded(params.dest_file, sizeof params.dest_file, req->dest_file);
    uint64_t rc = params.url ? 0 : 1;
    uint32_t tid = 0;
    if (rc == 0)
        rc = static_cast<uint32_t>(httpc_send_request(instmgr_httpc_sid, HTTPC_METHOD_GET, &params, &tid));
    free_secret(params.url);
    wipe(&app, sizeof app);
    if (rc != 0) {
        INSTMGR_LOG("Failed to send HTTP_GET request \n");
        return 1;
    }
    return 0;
}

extern "C" void *instmgr_download_pkgs_https(void *arg)
{
    auto *req = static_cast<https_download_req *>(arg);
    httpc_set_response_callback(instmgr_https_response_data_cb);
    auto *res = static_cast<https_download_result *>(calloc(1, sizeof(https_download_result)));
    if (!res) {
        INSTMGR_LOG("[https]: Failed to allocate memory for reply\n");
        return nullptr;
    }
    res->text = static_cast<char *>(calloc(1, INSTMGR_HTTPS_TEXT_LEN));
    if (!res->text) {
        INSTMGR_LOG("[https]: Failed to allocate memory for reply msg\n");
        res->status = INSTMGR_HTTPS_INTERNAL_ERROR;
        return res;
    }
    int reg = instmgr_https_session_register(req);
    // The service keeps the session's credentials; the request's copies are
    // not needed any more.
    wipe(req->user, sizeof req->user);
    wipe(req->password, sizeof req->password);
    if (reg != 0) {
        INSTMGR_LOG("[https]: Failed to register with http_client\n");
        set_failure(res, "Failed to register with http_client process");
    } else if (instmgr_https_send_get_request(req) != 0) {
        INSTMGR_LOG("[https]: Failed to https get send message to http_client\n");
        set_failure(res, "Failed to send message to http_client process");
    } else if (!wait_for_response(res)) {
        INSTMGR_LOG("[https]: No response from http_client within %u seconds\n", INSTMGR_HTTPS_RESPONSE_LIMIT_S);
        set_failure(res, "No response from http_client process");
    }
    if (static_cast<uint32_t>(httpc_session_unregister(instmgr_httpc_sid)) != 0)
        INSTMGR_LOG("[https]: Failed to unregister session with http_client sid: %d\n", instmgr_httpc_sid);
    lock_announced(&callback_done_mutex, "callback_done_mutex");
    instmgr_httpc_sid = 0;
    pthread_mutex_unlock(&callback_done_mutex);
    return res;
}

extern "C" int instmgr_https_response_data_cb(uint32_t sid, uint32_t tid, uint32_t req_status, httpc_response_t *resp)
{
    if (!resp)
        return 0;
    INSTMGR_LOG("\n %s \n", "***inst_mgr received response from http_client **********");
    INSTMGR_LOG("sid %u \n", sid & 0xffu);
    INSTMGR_LOG("tid =  %u and status code %d \n", tid, resp->http_status);
    INSTMGR_LOG("req_status= %s\n", httpc_get_errstring(req_status));
    INSTMGR_LOG("resp_file_name =%s\n", resp->file_name ? resp->file_name : "");
    INSTMGR_LOG("resp_status_str =%s\n", resp->status_str ? resp->status_str : "");
    INSTMGR_LOG("conten_lent = %d \n", static_cast<int>(resp->content_length));
    INSTMGR_LOG("%s \n", "********End received response **********");

    lock_announced(&callback_done_mutex, "callback_done_mutex");
    if (instmgr_httpc_sid == 0 || sid != instmgr_httpc_sid) {
        pthread_mutex_unlock(&callback_done_mutex);
        INSTMGR_LOG("[https]: response of session %u dropped, no download waits for it\n", sid & 0xffu);
        httpc_free_response(resp);
        return 0;
    }
    // A 200 whose file the service could not write is a failure, not a
    // success.
    bool ok = resp->http_status == static_cast<int32_t>(k_http_ok) && req_status == HTTPC_REQ_OK;
    if (!ok) {
        copy_bounded(msg_buf, sizeof msg_buf, httpc_get_errstring(req_status));
        INSTMGR_LOG("The download request failed : %s\n", msg_buf);
        req_status_id = resp->http_status == static_cast<int32_t>(k_http_ok)
                            ? static_cast<int>(INSTMGR_HTTPS_INTERNAL_ERROR)
                            : resp->http_status;
    } else {
        copy_bounded(msg_buf, sizeof msg_buf, resp->status_str ? resp->status_str : "");
        INSTMGR_LOG("The download request success : %s\n", msg_buf);
        req_status_id = resp->http_status;
    }
    httpc_free_response(resp);
    request_done = 1;
    pthread_cond_signal(&callback_done);
    pthread_mutex_unlock(&callback_done_mutex);
    return 0;
}

extern "C" uint32_t instmgr_https_download(const char *url, const char *dest_file)
{
    if (!url || !dest_file)
        return INSTMGR_HTTPS_INTERNAL_ERROR;
    if (strlen(dest_file) >= INSTMGR_HTTPS_DEST_LEN) {
        // A cut path would name another file.
        INSTMGR_LOG("[https]: destination path too long\n");
        return INSTMGR_HTTPS_INTERNAL_ERROR;
    }
    https_download_req req{};
    req.url = strdup(url);
    if (!req.url) {
        INSTMGR_LOG("Failed to allocate memory to URL\n");
        return INSTMGR_HTTPS_INTERNAL_ERROR;
    }
    req.dest_file = strdup(dest_file);
    if (!req.dest_file) {
        INSTMGR_LOG("Failed to allocate memory to dest_file string\n");
        release_request(req);
        return INSTMGR_HTTPS_INTERNAL_ERROR;
    }
    char *parse_copy = strdup(url);
    if (!parse_copy) {
        INSTMGR_LOG("Failed to allocate memory to duplicate URL\n");
        release_request(req);
        return INSTMGR_HTTPS_INTERNAL_ERROR;
    }
    char *user = nullptr, *password = nullptr;
    instmgr_https_parse_url_credentials(parse_copy, &user, &password);
    wipe(parse_copy, strlen(url));
    free(parse_copy);
    if (user)
        copy_bounded(req.user, sizeof req.user, user);
    if (password)
        copy_bounded(req.password, sizeof req.password, password);
    if (user)
        wipe(user, INSTMGR_HTTPS_USER_LEN);
    if (password)
        wipe(password, INSTMGR_HTTPS_PASSWORD_LEN);
    free(user);
    free(password);

    lock_download();
    std::lock_guard one(g_one_download, std::adopt_lock);
    reset_shared_state();
    pthread_t thread;
    int err = zorv_thread_start(&thread, nullptr, instmgr_download_pkgs_https, &req, 1);
    https_download_result *res = nullptr;
    if (err != 0) {
        INSTMGR_LOG("Failed to create thread status %d\n", err);
    } else {
        void *ret = nullptr;
        // The thread's wait for the response is bounded, so is the join.
        pthread_join(thread, &ret);
        res = static_cast<https_download_result *>(ret);
    }
    release_request(req);

    uint32_t status = INSTMGR_HTTPS_INTERNAL_ERROR;
    const char *text = res && res->text ? res->text : "";
    if (!res) {
        INSTMGR_LOG("[https] failed with internal errors\n");
    } else {
        status = res->status;
        if (status != k_http_ok)
            INSTMGR_LOG("Reply msg:< %s >\n", text);
    }
    if (strstr(text, k_ssl_error)) {
        instmgr_log_internal('I', gl.sync_op, "Failed to download packages due to SSL\n");
        instmgr_log_internal('I', gl.sync_op, "communication errors, please check security\n");
        instmgr_log_internal('I', gl.sync_op, "certificates and configurations on the system\n");
        status = INSTMGR_HTTPS_SSL_ERROR;
        INSTMGR_LOG("returing http code %d\n", static_cast<int>(status));
    } else {
        INSTMGR_LOG("returing http code %d\n", static_cast<int>(status));
        if (status == k_http_not_found)
            instmgr_log_internal('I', gl.sync_op, "Package %s is not found\n", swd::instmgr_mask_source(url).c_str());
    }
    if (res)
        free(res->text);
    free(res);
    return status;
}
