/*
 * The signing service's HTTP module: the location that carries the
 * "QUOLTSigner" directive hands every accepted request to the dispatcher.
 *
 * The body is read whole with nginx's own body reader; the dispatcher reads
 * it where nginx keeps it (its one memory buffer, or its temporary file
 * mapped into memory), so a large document is not copied on the way. The
 * document of a signature is read as it arrives, before nginx keeps it
 * (ngx_http_QUOLTSigner_body_filter): it is decoded and hashed while the
 * rest of the body comes, and its text is never kept or written. The
 * dispatcher runs as a task of a thread pool the configuration names, so a
 * request that waits for the user (a PIN dialog) holds up nothing else, and
 * the reply is sent from the event loop when the task is done. Request
 * bodies, origins and replies are never logged.
 *
 * The commands of keys and signatures have a lane of their own, whether a
 * route names them or the "id" of a body outside "/v1" does (the first pool
 * finds that out and hands the task over): the signing library runs them
 * one at a time anyway, so they wait in one queue, from which two warm
 * threads take them in turn, never sleeping while there is more to do; a
 * command that waits there while those stand at prompts is taken by a
 * thread of a larger pool (ngx_http_QUOLTSigner_post_crypto). None of them
 * holds a thread the rest of the service needs.
 *
 * The commands that may stand at a window (choosers, the certificate
 * window, the file store's question) have a third pool, found the same way:
 * a site has one window at a time, so each standing window holds one of
 * its threads and none of the threads that answer every other request.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
#include <ngx_thread_pool.h>

#include "quolt_dispatch.h"


#define NGX_HTTP_QUOLTSIGNER_END_AFTER_REPLY  102

/* how often a worker with tasks under way looks whether it is to quit */
#define NGX_HTTP_QUOLTSIGNER_WATCH_MSEC       200

/* the pools of one thread each that take the crypto commands in turn */
#define NGX_HTTP_QUOLTSIGNER_WARM             2
/* the index of the large crypto pool among the crypto lane's pools */
#define NGX_HTTP_QUOLTSIGNER_LARGE            NGX_HTTP_QUOLTSIGNER_WARM
/* a crypto command that waits this long is sent a thread of the large pool;
 * a warm thread that shows no progress for as long takes no more */
#define NGX_HTTP_QUOLTSIGNER_RESCUE_MSEC      50

static ngx_str_t  ngx_http_QUOLTSigner_pool_name = ngx_string("quolt_signer");
static ngx_str_t  ngx_http_QUOLTSigner_crypto_pool_name =
    ngx_string("quolt_signer_crypto");
static ngx_str_t  ngx_http_QUOLTSigner_window_pool_name =
    ngx_string("quolt_signer_windows");
static ngx_str_t  ngx_http_QUOLTSigner_warm_pool_names[] = {
    ngx_string("quolt_signer_crypto_first"),
    ngx_string("quolt_signer_crypto_second")
};
static ngx_str_t  ngx_http_QUOLTSigner_type = ngx_string("text/plain; charset=utf-8");

static ngx_http_request_body_filter_pt  ngx_http_QUOLTSigner_next_body_filter;
static u_char     ngx_http_QUOLTSigner_no_text[] = "";


typedef struct {
    ngx_thread_pool_t         *thread_pool;
    ngx_thread_pool_t         *crypto_thread_pool;
    ngx_thread_pool_t         *window_thread_pool;
    ngx_thread_pool_t         *warm_thread_pools[NGX_HTTP_QUOLTSIGNER_WARM];
} ngx_http_QUOLTSigner_loc_conf_t;


typedef struct {
    void                      *addr;
    size_t                     len;
} ngx_http_QUOLTSigner_mapping_t;


typedef struct {
    ngx_http_request_t        *request;
    quolt_text_t               body;
    quolt_text_t               origin;
    quolt_text_t               uri;
    struct sockaddr_storage    peer;
    socklen_t                  peer_len;
    struct sockaddr_storage    local;
    socklen_t                  local_len;
    uint64_t                   connection_number;
    ngx_thread_task_t         *task;
    int                        lane;
    ngx_uint_t                 body_mapped;
    quolt_document_stream_t   *document;
    quolt_reply_t              reply;
} ngx_http_QUOLTSigner_task_ctx_t;


/* a request's body as it arrives: the stream that reads it, if any */
typedef struct {
    quolt_document_stream_t   *stream;
} ngx_http_QUOLTSigner_body_ctx_t;


static char *ngx_http_QUOLTSigner(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_QUOLTSigner_create_loc_conf(ngx_conf_t *cf);
static ngx_int_t ngx_http_QUOLTSigner_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_postconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_QUOLTSigner_open_stream(ngx_http_request_t *r);
static void ngx_http_QUOLTSigner_close_stream(void *data);
static ngx_int_t ngx_http_QUOLTSigner_body_filter(ngx_http_request_t *r,
    ngx_chain_t *in);
static ngx_chain_t **ngx_http_QUOLTSigner_add_piece(ngx_http_request_t *r,
    ngx_chain_t **ll, u_char *start, size_t len);
static void ngx_http_QUOLTSigner_body_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_collect_body(ngx_http_request_t *r,
    quolt_text_t *body, ngx_uint_t *mapped);
static ngx_int_t ngx_http_QUOLTSigner_map_body(ngx_http_request_t *r,
    ngx_buf_t *b, quolt_text_t *body);
static void ngx_http_QUOLTSigner_unmap_body(void *data);
static ngx_int_t ngx_http_QUOLTSigner_find_origin(ngx_http_request_t *r,
    quolt_text_t *origin);
static ngx_int_t ngx_http_QUOLTSigner_post(
    ngx_http_QUOLTSigner_loc_conf_t *qlcf, ngx_http_QUOLTSigner_task_ctx_t *ctx);
static void ngx_http_QUOLTSigner_thread(void *data, ngx_log_t *log);
static void ngx_http_QUOLTSigner_done(ngx_event_t *ev);
static void ngx_http_QUOLTSigner_complete(ngx_http_QUOLTSigner_task_ctx_t *ctx);
static ngx_int_t ngx_http_QUOLTSigner_post_crypto(
    ngx_http_QUOLTSigner_loc_conf_t *qlcf, ngx_http_QUOLTSigner_task_ctx_t *ctx);
static ngx_int_t ngx_http_QUOLTSigner_post_ticket(ngx_uint_t pool);
static void ngx_http_QUOLTSigner_ticket_thread(void *data, ngx_log_t *log);
static void ngx_http_QUOLTSigner_ticket_done(ngx_event_t *ev);
static void ngx_http_QUOLTSigner_rescue_handler(ngx_event_t *ev);
static ngx_int_t ngx_http_QUOLTSigner_send(ngx_http_request_t *r,
    quolt_reply_t *reply);
static void ngx_http_QUOLTSigner_free_reply(void *data);
static ngx_int_t ngx_http_QUOLTSigner_init_module(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_QUOLTSigner_init_process(ngx_cycle_t *cycle);
static void ngx_http_QUOLTSigner_task_started(void);
static void ngx_http_QUOLTSigner_task_ended(void);
static void ngx_http_QUOLTSigner_watch_handler(ngx_event_t *ev);


/*
 * A worker told to quit ends as soon as no timer of its own is left, and a
 * request whose task still runs (a password dialog waiting for the user)
 * holds none: the worker would close that connection unanswered and then
 * wait for the window in its thread pools' end. While tasks run, this timer
 * keeps the worker and looks for the quit; once it comes, the signing
 * library's windows close, their requests are answered with an error that
 * says the service stops, and the worker ends after the last reply.
 */
static ngx_event_t  ngx_http_QUOLTSigner_watch;
static ngx_uint_t   ngx_http_QUOLTSigner_tasks;
static ngx_uint_t   ngx_http_QUOLTSigner_ending;

/*
 * The crypto lane (ngx_http_QUOLTSigner_post_crypto). Its requests wait in
 * the dispatcher's queue (quolt_lane_push); a ticket is a task that takes
 * the oldest waiting request when a thread runs it, or none if the queue is
 * empty by then. Tickets are reused; the free ones are chained through
 * their own data.
 */
typedef struct ngx_http_QUOLTSigner_ticket_s  ngx_http_QUOLTSigner_ticket_t;

struct ngx_http_QUOLTSigner_ticket_s {
    ngx_thread_task_t                *task;
    ngx_http_QUOLTSigner_task_ctx_t  *ctx;
    ngx_uint_t                        pool;
    ngx_http_QUOLTSigner_ticket_t    *next_free;
};

static ngx_http_QUOLTSigner_loc_conf_t  *ngx_http_QUOLTSigner_lane_conf;
static ngx_http_QUOLTSigner_ticket_t    *ngx_http_QUOLTSigner_free_tickets;
/* tickets posted to each pool and not done yet, and when each pool last
 * finished one or took one while it had none */
static ngx_uint_t  ngx_http_QUOLTSigner_posted[NGX_HTTP_QUOLTSIGNER_WARM + 1];
static ngx_msec_t  ngx_http_QUOLTSigner_progress[NGX_HTTP_QUOLTSIGNER_WARM + 1];
/* tickets of the large pool no thread has started yet; threads count down */
static ngx_atomic_t  ngx_http_QUOLTSigner_rescue_unstarted;
static ngx_event_t   ngx_http_QUOLTSigner_rescue;


static ngx_command_t  ngx_http_QUOLTSigner_commands[] = {

    { ngx_string("QUOLTSigner"),
      NGX_HTTP_LOC_CONF|NGX_CONF_NOARGS,
      ngx_http_QUOLTSigner,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_QUOLTSigner_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_QUOLTSigner_postconfiguration, /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_QUOLTSigner_create_loc_conf,  /* create location configuration */
    NULL                                   /* merge location configuration */
};


ngx_module_t  ngx_http_QUOLTSigner_module = {
    NGX_MODULE_V1,
    &ngx_http_QUOLTSigner_module_ctx,      /* module context */
    ngx_http_QUOLTSigner_commands,         /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    ngx_http_QUOLTSigner_init_module,      /* init module */
    ngx_http_QUOLTSigner_init_process,     /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/*
 * The crash handler of the master (installed when the configuration is
 * read) and of each worker; signal handlers do not survive nginx's exec of
 * a new binary, so every process installs its own.
 */
static ngx_int_t
ngx_http_QUOLTSigner_init_module(ngx_cycle_t *cycle)
{
    quolt_text_t  prefix;

    prefix.data = (const char *) cycle->prefix.data;
    prefix.len = cycle->prefix.len;

    quolt_install_crash_handler(prefix);

    return NGX_OK;
}


/*
 * nginx clears the umask when it becomes a daemon; every file a worker makes
 * (key stores, settings, logs, temporary bodies) is its user's alone.
 *
 * The worker's heap keeps what a request frees for the next one (see
 * quolt_tune_worker_memory).
 *
 * A worker that starts after its predecessor died in the middle of an
 * update puts the old files back before it serves.
 */
static ngx_int_t
ngx_http_QUOLTSigner_init_process(ngx_cycle_t *cycle)
{
    quolt_text_t  prefix;

    umask(077);

    quolt_tune_worker_memory();

    prefix.data = (const char *) cycle->prefix.data;
    prefix.len = cycle->prefix.len;

    quolt_recover_interrupted_update(prefix);

    quolt_open_ending_notice();

    ngx_http_QUOLTSigner_watch.handler = ngx_http_QUOLTSigner_watch_handler;
    ngx_http_QUOLTSigner_watch.log = cycle->log;
    ngx_http_QUOLTSigner_watch.cancelable = 0;

    ngx_http_QUOLTSigner_rescue.handler = ngx_http_QUOLTSigner_rescue_handler;
    ngx_http_QUOLTSigner_rescue.log = cycle->log;
    ngx_http_QUOLTSigner_rescue.cancelable = 1;

    return ngx_http_QUOLTSigner_init_module(cycle);
}


static char *
ngx_http_QUOLTSigner(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_QUOLTSigner_loc_conf_t  *qlcf = conf;

    ngx_uint_t                 i;
    ngx_http_core_loc_conf_t  *clcf;

    if (qlcf->thread_pool != NULL) {
        return "is duplicate";
    }

    /*
     * the pools themselves are declared with "thread_pool quolt_signer ...",
     * "thread_pool quolt_signer_crypto ...",
     * "thread_pool quolt_signer_crypto_first ...",
     * "thread_pool quolt_signer_crypto_second ..." and
     * "thread_pool quolt_signer_windows ..."
     */
    qlcf->thread_pool = ngx_thread_pool_add(cf,
                                            &ngx_http_QUOLTSigner_pool_name);
    if (qlcf->thread_pool == NULL) {
        return NGX_CONF_ERROR;
    }

    qlcf->crypto_thread_pool = ngx_thread_pool_add(cf,
                                   &ngx_http_QUOLTSigner_crypto_pool_name);
    if (qlcf->crypto_thread_pool == NULL) {
        return NGX_CONF_ERROR;
    }

    qlcf->window_thread_pool = ngx_thread_pool_add(cf,
                                   &ngx_http_QUOLTSigner_window_pool_name);
    if (qlcf->window_thread_pool == NULL) {
        return NGX_CONF_ERROR;
    }

    for (i = 0; i < NGX_HTTP_QUOLTSIGNER_WARM; i++) {
        qlcf->warm_thread_pools[i] = ngx_thread_pool_add(cf,
                                         &ngx_http_QUOLTSigner_warm_pool_names[i]);
        if (qlcf->warm_thread_pools[i] == NULL) {
            return NGX_CONF_ERROR;
        }
    }

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_QUOLTSigner_handler;

    return NGX_CONF_OK;
}


static void *
ngx_http_QUOLTSigner_create_loc_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_QUOLTSigner_loc_conf_t));
}


static ngx_int_t
ngx_http_QUOLTSigner_handler(ngx_http_request_t *r)
{
    ngx_int_t  rc;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_POST|NGX_HTTP_OPTIONS))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    if (r->method == NGX_HTTP_GET
        && (r->uri.len != 1 || r->uri.data[0] != '/'))
    {
        return NGX_HTTP_NOT_ALLOWED;
    }

    if (ngx_http_QUOLTSigner_open_stream(r) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = ngx_http_read_client_request_body(r,
                                           ngx_http_QUOLTSigner_body_handler);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return NGX_DONE;
}


static ngx_int_t
ngx_http_QUOLTSigner_postconfiguration(ngx_conf_t *cf)
{
    ngx_http_QUOLTSigner_next_body_filter = ngx_http_top_request_body_filter;
    ngx_http_top_request_body_filter = ngx_http_QUOLTSigner_body_filter;

    return NGX_OK;
}


/*
 * A signature's body of a known length gets a stream before nginx reads
 * any of it; the stream lives as long as the request's pool.
 */
static ngx_int_t
ngx_http_QUOLTSigner_open_stream(ngx_http_request_t *r)
{
    quolt_text_t                      uri;
    ngx_pool_cleanup_t               *cln;
    quolt_document_stream_t          *stream;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    if (r->method != NGX_HTTP_POST || r->headers_in.content_length_n <= 0) {
        return NGX_OK;
    }

    uri.data = (const char *) r->uri.data;
    uri.len = r->uri.len;

    stream = quolt_document_stream_open(uri,
                                   (uint64_t) r->headers_in.content_length_n);
    if (stream == NULL) {
        return NGX_OK;
    }

    bctx = ngx_pcalloc(r->pool, sizeof(ngx_http_QUOLTSigner_body_ctx_t));
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (bctx == NULL || cln == NULL) {
        quolt_document_stream_close(stream);
        return NGX_ERROR;
    }

    bctx->stream = stream;
    cln->handler = ngx_http_QUOLTSigner_close_stream;
    cln->data = stream;

    ngx_http_set_ctx(r, bctx, ngx_http_QUOLTSigner_module);

    return NGX_OK;
}


static void
ngx_http_QUOLTSigner_close_stream(void *data)
{
    quolt_document_stream_close(data);
}


/*
 * Every piece of a streamed body passes the stream before nginx keeps it:
 * what the stream leaves out is marked as read and not passed on, so nginx
 * neither keeps it in memory nor writes it to its temporary file. Kept
 * parts are passed as buffers of their own over the same memory; nginx
 * writes or keeps them before it reuses its read buffer.
 */
static ngx_int_t
ngx_http_QUOLTSigner_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    size_t                            len;
    u_char                           *p;
    ngx_buf_t                        *b;
    ngx_uint_t                        last;
    ngx_chain_t                      *cl, *out, **ll;
    quolt_text_t                      piece;
    quolt_body_cut_t                  cut;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);

    if (bctx == NULL || bctx->stream == NULL || in == NULL) {
        return ngx_http_QUOLTSigner_next_body_filter(r, in);
    }

    out = NULL;
    ll = &out;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;
        last = b->last_buf;

        piece.data = (const char *) b->pos;
        piece.len = (size_t) (b->last - b->pos);

        if (quolt_document_stream_feed(bctx->stream, piece, (int) last, &cut)
            != 0)
        {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (cut.drop_begin == piece.len && cut.restore.len == 0) {
            *ll = ngx_alloc_chain_link(r->pool);
            if (*ll == NULL) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            (*ll)->buf = b;
            (*ll)->next = NULL;
            ll = &(*ll)->next;
            continue;
        }

        ll = ngx_http_QUOLTSigner_add_piece(r, ll, b->pos, cut.drop_begin);

        if (ll != NULL && cut.restore.len > 0) {
            /* the stream's text lasts only until its next piece */
            p = ngx_pnalloc(r->pool, cut.restore.len);
            if (p == NULL) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            ngx_memcpy(p, cut.restore.data, cut.restore.len);
            ll = ngx_http_QUOLTSigner_add_piece(r, ll, p, cut.restore.len);
        }

        len = piece.len - cut.drop_end;
        if (ll != NULL) {
            ll = ngx_http_QUOLTSigner_add_piece(r, ll, b->pos + cut.drop_end,
                                                len);
        }

        if (ll == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (last) {
            /* the body's end goes on, on its own when nothing else does */
            if (out == NULL) {
                out = ngx_alloc_chain_link(r->pool);
                if (out == NULL) {
                    return NGX_HTTP_INTERNAL_SERVER_ERROR;
                }
                out->buf = ngx_calloc_buf(r->pool);
                if (out->buf == NULL) {
                    return NGX_HTTP_INTERNAL_SERVER_ERROR;
                }
                out->next = NULL;
                ll = &out->next;
            }

            for (cl = out; cl->next; cl = cl->next) { /* void */ }
            cl->buf->last_buf = 1;
            b->last_buf = 0;
        }

        /* passed on in the pieces above, or left out */
        b->pos = b->last;

        if (last) {
            break;
        }
    }

    return ngx_http_QUOLTSigner_next_body_filter(r, out);
}


/* a buffer over len bytes from start, linked at ll; NULL when out of memory */
static ngx_chain_t **
ngx_http_QUOLTSigner_add_piece(ngx_http_request_t *r, ngx_chain_t **ll,
    u_char *start, size_t len)
{
    ngx_buf_t    *b;
    ngx_chain_t  *cl;

    if (len == 0) {
        return ll;
    }

    b = ngx_calloc_buf(r->pool);
    cl = ngx_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return NULL;
    }

    b->temporary = 1;
    b->start = start;
    b->pos = start;
    b->last = start + len;
    b->end = start + len;

    cl->buf = b;
    cl->next = NULL;
    *ll = cl;

    return &cl->next;
}


static void
ngx_http_QUOLTSigner_body_handler(ngx_http_request_t *r)
{
    socklen_t                         len;
    ngx_connection_t                 *c;
    ngx_thread_task_t                *task;
    ngx_http_QUOLTSigner_task_ctx_t  *ctx;
    ngx_http_QUOLTSigner_loc_conf_t  *qlcf;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    if (r->method == NGX_HTTP_OPTIONS) {
        ngx_http_finalize_request(r, NGX_HTTP_NO_CONTENT);
        return;
    }

    /* a POST that declares no body at all has nothing to dispatch */
    if (r->request_body == NULL
        || (r->method == NGX_HTTP_POST
            && r->headers_in.content_length_n < 0
            && !r->headers_in.chunked))
    {
        ngx_http_finalize_request(r, NGX_HTTP_BAD_REQUEST);
        return;
    }

    c = r->connection;

    task = ngx_thread_task_alloc(r->pool,
                                 sizeof(ngx_http_QUOLTSigner_task_ctx_t));
    if (task == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx = task->ctx;
    ctx->request = r;
    ctx->task = task;

    /*
     * a GET has no origin; a POST without "Origin" and "Referer" goes on
     * with none (data NULL), and the dispatcher answers it
     */
    ctx->origin.data = (const char *) ngx_http_QUOLTSigner_no_text;
    ctx->origin.len = 0;

    if (r->method != NGX_HTTP_GET) {
        ngx_http_QUOLTSigner_find_origin(r, &ctx->origin);
    }

    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);
    ctx->document = bctx != NULL ? bctx->stream : NULL;

    if (ngx_http_QUOLTSigner_collect_body(r, &ctx->body, &ctx->body_mapped)
        != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (ngx_connection_local_sockaddr(c, NULL, 0) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    len = ngx_min(c->socklen, (socklen_t) sizeof(struct sockaddr_storage));
    ngx_memcpy(&ctx->peer, c->sockaddr, len);
    ctx->peer_len = len;

    len = ngx_min(c->local_socklen, (socklen_t) sizeof(struct sockaddr_storage));
    ngx_memcpy(&ctx->local, c->local_sockaddr, len);
    ctx->local_len = len;

    /* numbers are never reused, and every request of a connection has one
     * peer: the dispatcher asks the kernel who it is once per connection */
    ctx->connection_number = (uint64_t) c->number;

    ctx->uri.data = (const char *) r->uri.data;
    ctx->uri.len = r->uri.len;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, c->log, 0, "port: %ud",
                   (ngx_uint_t) ngx_inet_get_port(c->sockaddr));

    task->handler = ngx_http_QUOLTSigner_thread;
    task->event.handler = ngx_http_QUOLTSigner_done;
    task->event.data = ctx;

    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_QUOLTSigner_module);

    ctx->lane = quolt_route_lane(ctx->uri);

    if (ngx_http_QUOLTSigner_post(qlcf, ctx) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    r->main->blocked++;
    r->aio = 1;

    ngx_http_QUOLTSigner_task_started();
}


static ngx_int_t
ngx_http_QUOLTSigner_find_origin(ngx_http_request_t *r, quolt_text_t *origin)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    part = &r->headers_in.headers.part;
    h = part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = part->elts;
            i = 0;
        }

        if (h[i].key.len == sizeof("Origin") - 1
            && ngx_strncasecmp(h[i].key.data, (u_char *) "Origin",
                               sizeof("Origin") - 1) == 0)
        {
            origin->data = (const char *) h[i].value.data;
            origin->len = h[i].value.len;
            return NGX_OK;
        }
    }

    if (r->headers_in.referer != NULL) {
        origin->data = (const char *) r->headers_in.referer->value.data;
        origin->len = r->headers_in.referer->value.len;
        return NGX_OK;
    }

    origin->data = NULL;
    origin->len = 0;

    return NGX_DECLINED;
}


static ngx_int_t
ngx_http_QUOLTSigner_collect_body(ngx_http_request_t *r, quolt_text_t *body,
    ngx_uint_t *mapped)
{
    off_t         size;
    u_char       *p;
    ssize_t       n;
    ngx_buf_t    *b;
    ngx_chain_t  *cl;

    size = 0;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        size += ngx_buf_size(cl->buf);
    }

    body->len = (size_t) size;
    body->data = NULL;

    if (size == 0) {
        return NGX_OK;
    }

    cl = r->request_body->bufs;

    if (cl->next == NULL) {
        b = cl->buf;

        if (ngx_buf_in_memory(b)) {
            body->data = (const char *) b->pos;
            return NGX_OK;
        }

        if (b->in_file && b->file != NULL
            && ngx_http_QUOLTSigner_map_body(r, b, body) == NGX_OK)
        {
            *mapped = 1;
            return NGX_OK;
        }
    }

    p = ngx_pnalloc(r->pool, (size_t) size);
    if (p == NULL) {
        return NGX_ERROR;
    }

    body->data = (const char *) p;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        b = cl->buf;

        if (ngx_buf_in_memory(b)) {
            p = ngx_cpymem(p, b->pos, b->last - b->pos);
            continue;
        }

        if (b->in_file && b->file != NULL) {
            n = ngx_read_file(b->file, p, (size_t) (b->file_last - b->file_pos),
                              b->file_pos);

            if (n != b->file_last - b->file_pos) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "request body file could not be read whole");
                return NGX_ERROR;
            }

            p += n;
        }
    }

    return NGX_OK;
}


/*
 * A body spooled to its temporary file is mapped, not read: the pages come
 * from the page cache and go back to it, and the worker's heap never holds
 * the document. The mapping is private and read-only, so the dispatcher may
 * drop its pages once it has decoded them (they would come back from the
 * file). The mapping lives as long as the request's pool.
 */
static ngx_int_t
ngx_http_QUOLTSigner_map_body(ngx_http_request_t *r, ngx_buf_t *b,
    quolt_text_t *body)
{
    off_t                            start;
    size_t                           len;
    void                            *addr;
    ngx_pool_cleanup_t              *cln;
    ngx_http_QUOLTSigner_mapping_t  *mapping;

    start = b->file_pos & ~((off_t) ngx_pagesize - 1);
    len = (size_t) (b->file_last - start);

    cln = ngx_pool_cleanup_add(r->pool, sizeof(ngx_http_QUOLTSigner_mapping_t));
    if (cln == NULL) {
        return NGX_ERROR;
    }

    addr = mmap(NULL, len, PROT_READ, MAP_PRIVATE, b->file->fd, start);
    if (addr == MAP_FAILED) {
        ngx_log_error(NGX_LOG_INFO, r->connection->log, ngx_errno,
                      "request body file could not be mapped, reading it");
        return NGX_DECLINED;
    }

    (void) madvise(addr, len, MADV_SEQUENTIAL);

    mapping = cln->data;
    mapping->addr = addr;
    mapping->len = len;
    cln->handler = ngx_http_QUOLTSigner_unmap_body;

    body->data = (const char *) addr + (b->file_pos - start);

    return NGX_OK;
}


static void
ngx_http_QUOLTSigner_unmap_body(void *data)
{
    ngx_http_QUOLTSigner_mapping_t  *mapping = data;

    munmap(mapping->addr, mapping->len);
}


static ngx_int_t
ngx_http_QUOLTSigner_post(ngx_http_QUOLTSigner_loc_conf_t *qlcf,
    ngx_http_QUOLTSigner_task_ctx_t *ctx)
{
    switch (ctx->lane) {

    case QUOLT_LANE_CRYPTO:
        return ngx_http_QUOLTSigner_post_crypto(qlcf, ctx);

    case QUOLT_LANE_WINDOWS:
        return ngx_thread_task_post(qlcf->window_thread_pool, ctx->task);

    default:
        return ngx_thread_task_post(qlcf->thread_pool, ctx->task);
    }
}


/*
 * The signing library runs the crypto commands one at a time, and a thread
 * that runs one after another finds its caches warm and never sleeps
 * between them: the commands wait in one queue, and two pools of one thread
 * each take them in turn, the first whenever it is idle, so that one
 * connection's requests keep to one thread. A thread standing at a prompt
 * keeps its command, not the others: a pool that has shown no progress for
 * a while is given no more, and a command that still waits that long is
 * taken by a thread of the large pool, which has one for every site that
 * may have a prompt standing.
 */
static ngx_int_t
ngx_http_QUOLTSigner_post_crypto(ngx_http_QUOLTSigner_loc_conf_t *qlcf,
    ngx_http_QUOLTSigner_task_ctx_t *ctx)
{
    ngx_uint_t  i, pool;

    ngx_http_QUOLTSigner_lane_conf = qlcf;

    pool = NGX_HTTP_QUOLTSIGNER_LARGE;

    for (i = 0; i < NGX_HTTP_QUOLTSIGNER_WARM; i++) {

        if (ngx_http_QUOLTSigner_posted[i] == 0) {
            pool = i;
            break;
        }

        if (ngx_current_msec - ngx_http_QUOLTSigner_progress[i]
            >= NGX_HTTP_QUOLTSIGNER_RESCUE_MSEC)
        {
            continue;
        }

        if (pool == NGX_HTTP_QUOLTSIGNER_LARGE
            || ngx_http_QUOLTSigner_posted[i]
               < ngx_http_QUOLTSigner_posted[pool])
        {
            pool = i;
        }
    }

    quolt_lane_push(ctx, (uint64_t) ngx_current_msec);

    if (ngx_http_QUOLTSigner_post_ticket(pool) != NGX_OK) {
        quolt_lane_remove(ctx);
        return NGX_ERROR;
    }

    if (!ngx_http_QUOLTSigner_rescue.timer_set) {
        ngx_add_timer(&ngx_http_QUOLTSigner_rescue,
                      NGX_HTTP_QUOLTSIGNER_RESCUE_MSEC);
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_QUOLTSigner_post_ticket(ngx_uint_t pool)
{
    ngx_thread_pool_t              *tp;
    ngx_thread_task_t              *task;
    ngx_http_QUOLTSigner_ticket_t  *ticket;

    ticket = ngx_http_QUOLTSigner_free_tickets;

    if (ticket != NULL) {
        ngx_http_QUOLTSigner_free_tickets = ticket->next_free;

    } else {
        /* kept for the life of the worker: a ticket may run after the
         * request it was posted for has gone with another */
        task = ngx_thread_task_alloc(ngx_cycle->pool,
                                     sizeof(ngx_http_QUOLTSigner_ticket_t));
        if (task == NULL) {
            return NGX_ERROR;
        }

        ticket = task->ctx;
        ticket->task = task;
        task->handler = ngx_http_QUOLTSigner_ticket_thread;
        task->event.handler = ngx_http_QUOLTSigner_ticket_done;
        task->event.data = ticket;
    }

    ticket->ctx = NULL;
    ticket->pool = pool;

    tp = pool == NGX_HTTP_QUOLTSIGNER_LARGE
         ? ngx_http_QUOLTSigner_lane_conf->crypto_thread_pool
         : ngx_http_QUOLTSigner_lane_conf->warm_thread_pools[pool];

    if (pool == NGX_HTTP_QUOLTSIGNER_LARGE) {
        (void) ngx_atomic_fetch_add(&ngx_http_QUOLTSigner_rescue_unstarted, 1);
    }

    if (ngx_thread_task_post(tp, ticket->task) != NGX_OK) {
        if (pool == NGX_HTTP_QUOLTSIGNER_LARGE) {
            (void) ngx_atomic_fetch_add(&ngx_http_QUOLTSigner_rescue_unstarted,
                                        -1);
        }

        ticket->next_free = ngx_http_QUOLTSigner_free_tickets;
        ngx_http_QUOLTSigner_free_tickets = ticket;
        return NGX_ERROR;
    }

    if (ngx_http_QUOLTSigner_posted[pool]++ == 0) {
        ngx_http_QUOLTSigner_progress[pool] = ngx_current_msec;
    }

    return NGX_OK;
}


static void
ngx_http_QUOLTSigner_ticket_thread(void *data, ngx_log_t *log)
{
    ngx_http_QUOLTSigner_ticket_t  *ticket = data;

    if (ticket->pool == NGX_HTTP_QUOLTSIGNER_LARGE) {
        (void) ngx_atomic_fetch_add(&ngx_http_QUOLTSigner_rescue_unstarted, -1);
    }

    ticket->ctx = quolt_lane_pop();

    if (ticket->ctx != NULL) {
        ngx_http_QUOLTSigner_thread(ticket->ctx, log);
    }
}


static void
ngx_http_QUOLTSigner_ticket_done(ngx_event_t *ev)
{
    ngx_http_QUOLTSigner_ticket_t    *ticket = ev->data;
    ngx_http_QUOLTSigner_task_ctx_t  *ctx;

    ctx = ticket->ctx;
    ticket->ctx = NULL;

    ngx_http_QUOLTSigner_posted[ticket->pool]--;
    ngx_http_QUOLTSigner_progress[ticket->pool] = ngx_current_msec;

    ticket->next_free = ngx_http_QUOLTSigner_free_tickets;
    ngx_http_QUOLTSigner_free_tickets = ticket;

    if (ctx != NULL) {
        ngx_http_QUOLTSigner_complete(ctx);
    }
}


/* sends threads of the large pool after the commands that wait too long */
static void
ngx_http_QUOLTSigner_rescue_handler(ngx_event_t *ev)
{
    size_t      waiting, unstarted;
    ngx_msec_t  since;

    since = ngx_current_msec - NGX_HTTP_QUOLTSIGNER_RESCUE_MSEC;
    waiting = quolt_lane_waiting_since((uint64_t) since);
    unstarted = (size_t) ngx_http_QUOLTSigner_rescue_unstarted;

    while (waiting > unstarted) {
        if (ngx_http_QUOLTSigner_post_ticket(NGX_HTTP_QUOLTSIGNER_LARGE)
            != NGX_OK)
        {
            break;
        }

        unstarted++;
    }

    if (quolt_lane_size() > 0) {
        ngx_add_timer(ev, NGX_HTTP_QUOLTSIGNER_RESCUE_MSEC);
    }
}


static void
ngx_http_QUOLTSigner_thread(void *data, ngx_log_t *log)
{
    ngx_http_QUOLTSigner_task_ctx_t  *ctx = data;

    /* a pool thread gets its crash stack before its first task */
    quolt_prepare_thread();

    quolt_process_request(ctx->body, ctx->origin, ctx->uri,
                          (struct sockaddr *) &ctx->peer, ctx->peer_len,
                          (struct sockaddr *) &ctx->local, ctx->local_len,
                          ctx->connection_number, ctx->lane, (int) ctx->body_mapped,
                          ctx->document, &ctx->reply);
}


static void
ngx_http_QUOLTSigner_done(ngx_event_t *ev)
{
    ngx_http_QUOLTSigner_complete(ev->data);
}


static void
ngx_http_QUOLTSigner_complete(ngx_http_QUOLTSigner_task_ctx_t *ctx)
{
    ngx_int_t                         rc;
    ngx_connection_t                 *c;
    ngx_http_request_t               *r;
    ngx_pool_cleanup_t               *cln;
    ngx_http_QUOLTSigner_loc_conf_t  *qlcf;

    r = ctx->request;
    c = r->connection;

    if ((ctx->reply.status == QUOLT_RUN_IN_CRYPTO_POOL
         || ctx->reply.status == QUOLT_RUN_IN_WINDOW_POOL)
        && ctx->lane == QUOLT_LANE_GENERAL)
    {

        /* named its command in the body: on to the pool of such commands */

        ctx->lane = ctx->reply.status;
        ctx->reply.status = 0;

        qlcf = ngx_http_get_module_loc_conf(r, ngx_http_QUOLTSigner_module);

        if (ngx_http_QUOLTSigner_post(qlcf, ctx) == NGX_OK) {
            return;
        }

        ctx->reply.status = NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->main->blocked--;
    r->aio = 0;

    ngx_http_QUOLTSigner_task_ended();

    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        quolt_reply_free(&ctx->reply);
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        ngx_http_run_posted_requests(c);
        return;
    }

    /* the reply goes out from where the dispatcher put it */
    cln->handler = ngx_http_QUOLTSigner_free_reply;
    cln->data = &ctx->reply;

    if (ctx->reply.status == NGX_HTTP_INTERNAL_SERVER_ERROR) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        ngx_http_run_posted_requests(c);
        return;
    }

    rc = ngx_http_QUOLTSigner_send(r, &ctx->reply);

    ngx_http_finalize_request(r, rc);

    if (ctx->reply.status == NGX_HTTP_QUOLTSIGNER_END_AFTER_REPLY) {
        quolt_schedule_self_termination();
    }

    ngx_http_run_posted_requests(c);
}


static void
ngx_http_QUOLTSigner_task_started(void)
{
    ngx_http_QUOLTSigner_tasks++;

    if (!ngx_http_QUOLTSigner_watch.timer_set) {
        ngx_add_timer(&ngx_http_QUOLTSigner_watch,
                      NGX_HTTP_QUOLTSIGNER_WATCH_MSEC);
    }
}


static void
ngx_http_QUOLTSigner_task_ended(void)
{
    ngx_http_QUOLTSigner_tasks--;

    if (ngx_http_QUOLTSigner_tasks == 0
        && ngx_http_QUOLTSigner_watch.timer_set)
    {
        ngx_del_timer(&ngx_http_QUOLTSigner_watch);
    }
}


static void
ngx_http_QUOLTSigner_watch_handler(ngx_event_t *ev)
{
    if ((ngx_exiting || ngx_quit) && !ngx_http_QUOLTSigner_ending) {
        ngx_http_QUOLTSigner_ending = 1;

        ngx_log_error(NGX_LOG_NOTICE, ev->log, 0,
                      "quitting: the windows of %ui requests under way close",
                      ngx_http_QUOLTSigner_tasks);

        quolt_announce_ending();
    }

    if (ngx_http_QUOLTSigner_tasks > 0) {
        ngx_add_timer(ev, NGX_HTTP_QUOLTSIGNER_WATCH_MSEC);
    }
}


static ngx_int_t
ngx_http_QUOLTSigner_send(ngx_http_request_t *r, quolt_reply_t *reply)
{
    ngx_int_t     rc;
    ngx_buf_t    *b;
    ngx_chain_t   out;

    r->headers_out.status =
        reply->status == NGX_HTTP_QUOLTSIGNER_END_AFTER_REPLY
        ? NGX_HTTP_OK : (ngx_uint_t) reply->status;
    r->headers_out.content_type = ngx_http_QUOLTSigner_type;
    r->headers_out.content_type_len = ngx_http_QUOLTSigner_type.len;
    r->headers_out.content_length_n = (off_t) reply->len;

    rc = ngx_http_send_header(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->pos = (u_char *) reply->body;
    b->last = b->pos + reply->len;
    b->memory = reply->len ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


static void
ngx_http_QUOLTSigner_free_reply(void *data)
{
    quolt_reply_free(data);
}
