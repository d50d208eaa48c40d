/*
 * The benchmarks' reference for the signing service's module: the least an
 * nginx module can spend on a request whose answer another thread makes.
 *
 * The location that carries "quolt_reference POOL SPIN_NSEC REPLY_BYTES"
 * reads each request's body, then hands the request to the nginx thread
 * pool POOL (a "thread_pool" of the main configuration). There the task
 * spins until its thread has used SPIN_NSEC nanoseconds of CPU time (what
 * one signature costs the signing library) and writes a reply of
 * REPLY_BYTES; nginx's pool wakes the event loop, which sends the reply as
 * the service sends its own. Everything around the work itself (reading
 * the body, the hand-off to a thread and back, the wake-up of the loop, the
 * reply over TLS) is nginx's own machinery.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
#include <ngx_thread_pool.h>

#include <time.h>


typedef struct {
    ngx_thread_pool_t         *pool;
    uint64_t                   spin_nsec;
    size_t                     reply_len;
} ngx_http_quolt_reference_loc_conf_t;


typedef struct {
    ngx_http_request_t        *request;
    uint64_t                   spin_nsec;
    ngx_buf_t                 *reply;
} ngx_http_quolt_reference_task_ctx_t;


static char *ngx_http_quolt_reference(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_quolt_reference_create_loc_conf(ngx_conf_t *cf);
static ngx_int_t ngx_http_quolt_reference_handler(ngx_http_request_t *r);
static void ngx_http_quolt_reference_body_handler(ngx_http_request_t *r);
static void ngx_http_quolt_reference_work(void *data, ngx_log_t *log);
static void ngx_http_quolt_reference_done(ngx_event_t *ev);
static ngx_int_t ngx_http_quolt_reference_send(ngx_http_request_t *r,
    ngx_buf_t *reply);


static ngx_str_t  ngx_http_quolt_reference_type =
    ngx_string("text/plain; charset=utf-8");


static ngx_command_t  ngx_http_quolt_reference_commands[] = {

    { ngx_string("quolt_reference"),
      NGX_HTTP_LOC_CONF|NGX_CONF_TAKE3,
      ngx_http_quolt_reference,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_quolt_reference_module_ctx = {
    NULL,                                     /* preconfiguration */
    NULL,                                     /* postconfiguration */

    NULL,                                     /* create main configuration */
    NULL,                                     /* init main configuration */

    NULL,                                     /* create server configuration */
    NULL,                                     /* merge server configuration */

    ngx_http_quolt_reference_create_loc_conf, /* create location configuration */
    NULL                                      /* merge location configuration */
};


ngx_module_t  ngx_http_quolt_reference_module = {
    NGX_MODULE_V1,
    &ngx_http_quolt_reference_module_ctx,     /* module context */
    ngx_http_quolt_reference_commands,        /* module directives */
    NGX_HTTP_MODULE,                          /* module type */
    NULL,                                     /* init master */
    NULL,                                     /* init module */
    NULL,                                     /* init process */
    NULL,                                     /* init thread */
    NULL,                                     /* exit thread */
    NULL,                                     /* exit process */
    NULL,                                     /* exit master */
    NGX_MODULE_V1_PADDING
};


static char *
ngx_http_quolt_reference(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_quolt_reference_loc_conf_t  *rlcf = conf;

    off_t                      spin;
    ssize_t                    len;
    ngx_str_t                 *value;
    ngx_http_core_loc_conf_t  *clcf;

    if (rlcf->pool != NULL) {
        return "is duplicate";
    }

    value = cf->args->elts;

    spin = ngx_atoof(value[2].data, value[2].len);
    if (spin == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid spin time \"%V\" (nanoseconds)",
                           &value[2]);
        return NGX_CONF_ERROR;
    }

    len = ngx_atosz(value[3].data, value[3].len);
    if (len == NGX_ERROR || len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid reply size \"%V\" (bytes, at least 1)",
                           &value[3]);
        return NGX_CONF_ERROR;
    }

    /* a pool the main configuration does not define fails when it is read */
    rlcf->pool = ngx_thread_pool_add(cf, &value[1]);
    if (rlcf->pool == NULL) {
        return NGX_CONF_ERROR;
    }

    rlcf->spin_nsec = (uint64_t) spin;
    rlcf->reply_len = (size_t) len;

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_quolt_reference_handler;

    return NGX_CONF_OK;
}


static void *
ngx_http_quolt_reference_create_loc_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_quolt_reference_loc_conf_t));
}


static ngx_int_t
ngx_http_quolt_reference_handler(ngx_http_request_t *r)
{
    ngx_int_t  rc;

    rc = ngx_http_read_client_request_body(r,
                                       ngx_http_quolt_reference_body_handler);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return NGX_DONE;
}


static void
ngx_http_quolt_reference_body_handler(ngx_http_request_t *r)
{
    ngx_thread_task_t                    *task;
    ngx_http_quolt_reference_task_ctx_t  *ctx;
    ngx_http_quolt_reference_loc_conf_t  *rlcf;

    rlcf = ngx_http_get_module_loc_conf(r, ngx_http_quolt_reference_module);

    task = ngx_thread_task_alloc(r->pool,
                                 sizeof(ngx_http_quolt_reference_task_ctx_t));
    if (task == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx = task->ctx;
    ctx->request = r;
    ctx->spin_nsec = rlcf->spin_nsec;

    /* the pool's thread writes the reply; the request's pool is the loop's */
    ctx->reply = ngx_create_temp_buf(r->pool, rlcf->reply_len);
    if (ctx->reply == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    task->handler = ngx_http_quolt_reference_work;
    task->event.handler = ngx_http_quolt_reference_done;
    task->event.data = ctx;

    if (ngx_thread_task_post(rlcf->pool, task) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* nginx neither frees nor reuses the request while the task has it */
    r->main->blocked++;
    r->aio = 1;
}


static uint64_t
ngx_http_quolt_reference_thread_nsec(void)
{
    struct timespec  ts;

    (void) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);

    return (uint64_t) ts.tv_sec * 1000000000 + (uint64_t) ts.tv_nsec;
}


/*
 * On the pool's thread. The spin counts the thread's own CPU time, not the
 * wall clock, so that a loaded machine stretches it as it would stretch a
 * signature.
 */
static void
ngx_http_quolt_reference_work(void *data, ngx_log_t *log)
{
    ngx_http_quolt_reference_task_ctx_t  *ctx = data;

    u_char      *p;
    uint64_t     start;
    ngx_uint_t   i;

    static u_char  digits[] = "0123456789abcdef";

    start = ngx_http_quolt_reference_thread_nsec();

    while (ngx_http_quolt_reference_thread_nsec() - start < ctx->spin_nsec) {
        /* void */
    }

    /* text of the reply's size, as the dispatcher writes its hex and JSON */
    p = ctx->reply->pos;

    for (i = 0; i < (ngx_uint_t) (ctx->reply->end - ctx->reply->start); i++) {
        *p++ = digits[(i + start) & 0xf];
    }

    ctx->reply->last = p;
}


/* On the event loop, woken by the pool. */
static void
ngx_http_quolt_reference_done(ngx_event_t *ev)
{
    ngx_http_quolt_reference_task_ctx_t  *ctx = ev->data;

    ngx_connection_t    *c;
    ngx_http_request_t  *r;

    r = ctx->request;
    c = r->connection;

    r->main->blocked--;
    r->aio = 0;

    if (c->error) {
        ngx_http_finalize_request(r, NGX_HTTP_CLIENT_CLOSED_REQUEST);

    } else {
        ngx_http_finalize_request(r, ngx_http_quolt_reference_send(r,
                                                                ctx->reply));
    }

    ngx_http_run_posted_requests(c);
}


static ngx_int_t
ngx_http_quolt_reference_send(ngx_http_request_t *r, ngx_buf_t *reply)
{
    ngx_int_t    rc;
    ngx_chain_t  out;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_type = ngx_http_quolt_reference_type;
    r->headers_out.content_type_len = ngx_http_quolt_reference_type.len;
    r->headers_out.content_length_n = reply->last - reply->pos;

    rc = ngx_http_send_header(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    reply->last_buf = (r == r->main) ? 1 : 0;
    reply->last_in_chain = 1;

    out.buf = reply;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}
