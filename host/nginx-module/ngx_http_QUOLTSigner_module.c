/*
 * The signing service's HTTP module: the location that carries the
 * "QUOLTSigner" directive hands every accepted request to the dispatcher.
 *
 * The body is read whole with nginx's own body reader; the dispatcher reads
 * it where nginx keeps it (its one memory buffer, or its temporary file
 * mapped into memory), so a large document is not copied on the way. The
 * document of a signature is read as it arrives, before nginx keeps it
 * (ngx_http_QUOLTSigner_body_filter): it is decoded and hashed while the
 * rest of the body comes, and its text is never kept or written. The one
 * event loop reads every body, so a large body is read in turns of its
 * server (ngx_http_QUOLTSigner_pace_body), in chunks of what the loop reads
 * and looks at in a bounded time: a crowd of servers sending large bodies
 * costs each pass of the loop a bounded number of chunks, however many
 * servers send, and a small body is read as it comes. The dispatcher runs on the threads of the host's scheduler
 * (host/dispatcher/request_scheduler.h), which queues each request by its
 * server and what it needs (keys and signatures one at a time, windows one
 * per server, file work, the rest) holding no thread while it waits, so a
 * request that waits for the user (a PIN dialog) holds up nothing else.
 * Before a connection's first request is queued, the account of the program
 * at its far end is learned without the event loop ever waiting, and a
 * request of another account is answered at once, holding no place. The
 * scheduler hands finished requests back through a descriptor this module
 * watches on the event loop, from which the reply is sent. Request bodies,
 * origins and replies are never logged.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "quolt_dispatch.h"


#define NGX_HTTP_QUOLTSIGNER_END_AFTER_REPLY  102

/* how often a worker with tasks under way looks whether it is to quit */
#define NGX_HTTP_QUOLTSIGNER_WATCH_MSEC       200

static ngx_str_t  ngx_http_QUOLTSigner_type = ngx_string("text/plain; charset=utf-8");

static ngx_http_request_body_filter_pt  ngx_http_QUOLTSigner_next_body_filter;
static u_char     ngx_http_QUOLTSigner_no_text[] = "";


typedef struct {
    ngx_flag_t                 enabled;
} ngx_http_QUOLTSigner_loc_conf_t;


typedef struct {
    void                      *addr;
    size_t                     len;
} ngx_http_QUOLTSigner_mapping_t;


typedef struct {
    /* first: the scheduler hands back the job, which is the context */
    quolt_job_t                job;
    ngx_http_request_t        *request;
    quolt_text_t               body;
    quolt_text_t               origin;
    quolt_text_t               uri;
    struct sockaddr_storage    peer;
    socklen_t                  peer_len;
    struct sockaddr_storage    local;
    socklen_t                  local_len;
    uint64_t                   connection_number;
    ngx_uint_t                 body_mapped;
    quolt_document_stream_t   *document;
    quolt_reply_t              reply;
    /* the client closed its connection while the scheduler held the job */
    ngx_uint_t                 client_gone;
} ngx_http_QUOLTSigner_task_ctx_t;


/*
 * a request's body as it arrives: the stream that reads it, if any; its
 * reader in the turns of bodies by server, with the connection's own
 * receive while the reader paces it; the most a chunked body of its route
 * may hold, and what came of it; its charge in the account of bodies on
 * disk, what came of it and what of that was charged, and the refusal of a
 * chunked body that grew past that account's bounds; then the job the
 * scheduler holds for it
 */
typedef struct {
    quolt_document_stream_t          *stream;
    uint64_t                          reader;
    ngx_connection_t                 *connection;
    ngx_recv_pt                       recv;
    off_t                             limit;
    off_t                             received;
    uint64_t                          spooled;
    off_t                             arrived;
    off_t                             charged;
    quolt_reply_t                     refusal;
    ngx_http_QUOLTSigner_task_ctx_t  *task;
} ngx_http_QUOLTSigner_body_ctx_t;


static char *ngx_http_QUOLTSigner(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_QUOLTSigner_create_loc_conf(ngx_conf_t *cf);
static ngx_int_t ngx_http_QUOLTSigner_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_postconfiguration(ngx_conf_t *cf);
static ngx_http_QUOLTSigner_body_ctx_t *ngx_http_QUOLTSigner_body_ctx(
    ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_limit_body(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_reserve_spool(ngx_http_request_t *r);
static void ngx_http_QUOLTSigner_release_spool(void *data);
static void ngx_http_QUOLTSigner_count_spool(ngx_http_request_t *r,
    ngx_http_QUOLTSigner_body_ctx_t *bctx, ngx_chain_t *in);
static ngx_int_t ngx_http_QUOLTSigner_drop_refused(ngx_http_request_t *r,
    ngx_chain_t *in);
static ngx_int_t ngx_http_QUOLTSigner_refuse(ngx_http_request_t *r,
    quolt_reply_t *reply);
static ngx_int_t ngx_http_QUOLTSigner_open_stream(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_pace_body(ngx_http_request_t *r);
static ssize_t ngx_http_QUOLTSigner_paced_recv(ngx_connection_t *c, u_char *buf,
    size_t size);
static void ngx_http_QUOLTSigner_end_pacing(void *data);
static void ngx_http_QUOLTSigner_post_turns(void);
static void ngx_http_QUOLTSigner_next_turns(ngx_event_t *ev);
static void ngx_http_QUOLTSigner_wake_reader(void *owner);
static void ngx_http_QUOLTSigner_close_stream(void *data);
static ngx_int_t ngx_http_QUOLTSigner_body_filter(ngx_http_request_t *r,
    ngx_chain_t *in);
static ngx_chain_t *ngx_http_QUOLTSigner_empty_link(ngx_http_request_t *r);
static ngx_chain_t **ngx_http_QUOLTSigner_add_piece(ngx_http_request_t *r,
    ngx_chain_t **ll, u_char *start, size_t len);
static void ngx_http_QUOLTSigner_body_handler(ngx_http_request_t *r);
static void ngx_http_QUOLTSigner_watch_client(ngx_http_request_t *r);
static ngx_int_t ngx_http_QUOLTSigner_collect_body(ngx_http_request_t *r,
    quolt_text_t *body, ngx_uint_t *mapped);
static ngx_int_t ngx_http_QUOLTSigner_map_body(ngx_http_request_t *r,
    ngx_buf_t *b, quolt_text_t *body);
static void ngx_http_QUOLTSigner_unmap_body(void *data);
static ngx_int_t ngx_http_QUOLTSigner_find_origin(ngx_http_request_t *r,
    quolt_text_t *origin);
static ngx_int_t ngx_http_QUOLTSigner_post(ngx_http_QUOLTSigner_task_ctx_t *ctx);
static void ngx_http_QUOLTSigner_done(ngx_event_t *ev);
static void ngx_http_QUOLTSigner_stay_awake(void);
static void ngx_http_QUOLTSigner_complete(ngx_http_QUOLTSigner_task_ctx_t *ctx);
static ngx_int_t ngx_http_QUOLTSigner_send(ngx_http_request_t *r,
    quolt_reply_t *reply);
static void ngx_http_QUOLTSigner_free_reply(void *data);
static ngx_int_t ngx_http_QUOLTSigner_init_module(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_QUOLTSigner_init_process(ngx_cycle_t *cycle);
static void ngx_http_QUOLTSigner_exit_process(ngx_cycle_t *cycle);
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

/* the scheduler's descriptor of finished requests, watched on the event loop */
static ngx_connection_t  *ngx_http_QUOLTSigner_done_connection;

/*
 * Posted while the loop is awake after it handed a request over: before
 * the loop waits again, it answers what was done meanwhile, which costs the
 * scheduler's thread no wake-up of the loop.
 */
static ngx_event_t  ngx_http_QUOLTSigner_answer;

/*
 * Large bodies are read by turns of their servers (quolt_body_reader_open):
 * a body that has used its chunk waits, its connection unread, and this
 * event gives the next round of chunks once the loop has looked at its
 * other connections again (posted for the loop's next pass).
 */
static ngx_event_t  ngx_http_QUOLTSigner_turns;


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
    ngx_http_QUOLTSigner_exit_process,     /* exit process */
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
    int                fd;
    u_char            *spool;
    quolt_text_t       prefix;
    ngx_connection_t  *c;

    umask(077);

    quolt_tune_worker_memory();

    prefix.data = (const char *) cycle->prefix.data;
    prefix.len = cycle->prefix.len;

    quolt_recover_interrupted_update(prefix);

    quolt_open_ending_notice();

    /* bodies go to the server's temporary folder for them (nginx.conf) */
    spool = ngx_pnalloc(cycle->pool,
                        cycle->prefix.len + sizeof("tmp/client_body"));
    if (spool == NULL) {
        return NGX_ERROR;
    }
    ngx_memcpy(ngx_cpymem(spool, cycle->prefix.data, cycle->prefix.len),
               "tmp/client_body", sizeof("tmp/client_body"));
    prefix.data = (const char *) spool;
    prefix.len = cycle->prefix.len + sizeof("tmp/client_body") - 1;
    quolt_spool_open(prefix);

    ngx_http_QUOLTSigner_watch.handler = ngx_http_QUOLTSigner_watch_handler;
    ngx_http_QUOLTSigner_watch.log = cycle->log;
    ngx_http_QUOLTSigner_watch.cancelable = 0;

    fd = quolt_scheduler_open();
    if (fd == -1) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0,
                      "the request scheduler could not start");
        return NGX_ERROR;
    }

    c = ngx_get_connection(fd, cycle->log);
    if (c == NULL) {
        return NGX_ERROR;
    }

    c->read->handler = ngx_http_QUOLTSigner_done;
    c->read->log = cycle->log;

    ngx_http_QUOLTSigner_answer.handler = ngx_http_QUOLTSigner_done;
    ngx_http_QUOLTSigner_answer.log = cycle->log;

    ngx_http_QUOLTSigner_turns.handler = ngx_http_QUOLTSigner_next_turns;
    ngx_http_QUOLTSigner_turns.log = cycle->log;

    /* level-triggered: the handler reads the descriptor empty each time */
    if (ngx_add_event(c->read, NGX_READ_EVENT, 0) != NGX_OK) {
        ngx_free_connection(c);
        return NGX_ERROR;
    }

    ngx_http_QUOLTSigner_done_connection = c;

    return ngx_http_QUOLTSigner_init_module(cycle);
}


/*
 * The requests under way have had their windows closed by the quit (the
 * watch below); the scheduler waits for them, and then its descriptor is
 * closed.
 */
static void
ngx_http_QUOLTSigner_exit_process(ngx_cycle_t *cycle)
{
    if (ngx_http_QUOLTSigner_answer.posted) {
        ngx_delete_posted_event(&ngx_http_QUOLTSigner_answer);
    }

    if (ngx_http_QUOLTSigner_turns.posted) {
        ngx_delete_posted_event(&ngx_http_QUOLTSigner_turns);
    }

    quolt_scheduler_close();

    /* nginx counts a connection still open at the worker's end as a leak */
    if (ngx_http_QUOLTSigner_done_connection != NULL) {
        ngx_close_connection(ngx_http_QUOLTSigner_done_connection);
        ngx_http_QUOLTSigner_done_connection = NULL;
    }
}


static char *
ngx_http_QUOLTSigner(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_QUOLTSigner_loc_conf_t  *qlcf = conf;

    ngx_http_core_loc_conf_t  *clcf;

    if (qlcf->enabled) {
        return "is duplicate";
    }

    qlcf->enabled = 1;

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

    rc = ngx_http_QUOLTSigner_limit_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    rc = ngx_http_QUOLTSigner_reserve_spool(r);
    if (rc != NGX_OK) {
        return rc;
    }

    if (ngx_http_QUOLTSigner_open_stream(r) != NGX_OK
        || ngx_http_QUOLTSigner_pace_body(r) != NGX_OK)
    {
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
 * any of it; the stream lives as long as the request's pool. The stream
 * keeps the document only for a session of the caller's site, so it needs
 * the caller's origin; a request without one is refused later anyway.
 */
static ngx_int_t
ngx_http_QUOLTSigner_open_stream(ngx_http_request_t *r)
{
    quolt_text_t                      uri, origin;
    ngx_pool_cleanup_t               *cln;
    quolt_document_stream_t          *stream;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    if (r->method != NGX_HTTP_POST || r->headers_in.content_length_n <= 0) {
        return NGX_OK;
    }

    if (ngx_http_QUOLTSigner_find_origin(r, &origin) != NGX_OK) {
        return NGX_OK;
    }

    uri.data = (const char *) r->uri.data;
    uri.len = r->uri.len;

    stream = quolt_document_stream_open(uri, origin,
                                   (uint64_t) r->headers_in.content_length_n);
    if (stream == NULL) {
        return NGX_OK;
    }

    bctx = ngx_http_QUOLTSigner_body_ctx(r);
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (bctx == NULL || cln == NULL) {
        quolt_document_stream_close(stream);
        return NGX_ERROR;
    }

    bctx->stream = stream;
    cln->handler = ngx_http_QUOLTSigner_close_stream;
    cln->data = stream;

    return NGX_OK;
}


/* the request's body context, made on first use; NULL when out of memory */
static ngx_http_QUOLTSigner_body_ctx_t *
ngx_http_QUOLTSigner_body_ctx(ngx_http_request_t *r)
{
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);
    if (bctx != NULL) {
        return bctx;
    }

    bctx = ngx_pcalloc(r->pool, sizeof(ngx_http_QUOLTSigner_body_ctx_t));
    if (bctx == NULL) {
        return NULL;
    }

    ngx_http_set_ctx(r, bctx, ngx_http_QUOLTSigner_module);

    return bctx;
}


/*
 * A route that stands at a window keeps its request for as long as the
 * user takes, so its body has a bound of what the route carries (a save's
 * data has none but the server's): a larger one is refused as the server
 * refuses any body beyond its bound, before it is read (one in chunks as it
 * passes the body filter).
 */
static ngx_int_t
ngx_http_QUOLTSigner_limit_body(ngx_http_request_t *r)
{
    uint64_t                          limit;
    quolt_text_t                      uri;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    if (r->method != NGX_HTTP_POST) {
        return NGX_OK;
    }

    uri.data = (const char *) r->uri.data;
    uri.len = r->uri.len;

    limit = quolt_body_limit(uri);
    if (limit == 0) {
        return NGX_OK;
    }

    if (r->headers_in.content_length_n > (off_t) limit) {
        ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                      "a window's request body of %O bytes is too large",
                      r->headers_in.content_length_n);
        return NGX_HTTP_REQUEST_ENTITY_TOO_LARGE;
    }

    bctx = ngx_http_QUOLTSigner_body_ctx(r);
    if (bctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    bctx->limit = (off_t) limit;

    return NGX_OK;
}


/*
 * A body beyond the in-memory buffer goes to disk: its length is charged to
 * the account of bodies on disk before any of it is read, and a body past
 * that account's bounds is refused at once with the dispatcher's reply, its
 * bytes discarded unwritten. A chunked body is charged as it comes (the body
 * filter). The charge is given back with the request's pool, after nginx
 * removed the body's file (a cleanup added earlier runs later).
 */
static ngx_int_t
ngx_http_QUOLTSigner_reserve_spool(ngx_http_request_t *r)
{
    ngx_int_t                         rc;
    quolt_reply_t                     refusal;
    ngx_pool_cleanup_t               *cln;
    ngx_http_core_loc_conf_t         *clcf;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (r->method != NGX_HTTP_POST
        || (!r->headers_in.chunked
            && r->headers_in.content_length_n
               <= (off_t) clcf->client_body_buffer_size))
    {
        return NGX_OK;
    }

    bctx = ngx_http_QUOLTSigner_body_ctx(r);
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (bctx == NULL || cln == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ngx_memzero(&refusal, sizeof(quolt_reply_t));

    bctx->spooled = quolt_spool_reserve(r->headers_in.chunked
                                        ? -1 : r->headers_in.content_length_n,
                                        &refusal);

    cln->handler = ngx_http_QUOLTSigner_release_spool;
    cln->data = bctx;

    if (refusal.status == 0) {
        return NGX_OK;
    }

    ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                  "a request body of %O bytes finds no room on disk (%d)",
                  r->headers_in.content_length_n, refusal.status);

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        quolt_reply_free(&refusal);
        return rc;
    }

    return ngx_http_QUOLTSigner_refuse(r, &refusal);
}


/* the request ends: its charge goes, and a refusal never sent (its client
 * left while a chunked body was read on) is freed */
static void
ngx_http_QUOLTSigner_release_spool(void *data)
{
    ngx_http_QUOLTSigner_body_ctx_t  *bctx = data;

    quolt_spool_release(bctx->spooled);
    bctx->spooled = 0;
    quolt_reply_free(&bctx->refusal);
}


/*
 * What came of a body on disk: a body of a known length was charged whole,
 * and its bytes now on their way are no longer to come; a chunked one is
 * charged once it is past the in-memory buffer. A chunked body that would
 * pass the bounds gets its refusal, and the rest of it is left unwritten.
 */
static void
ngx_http_QUOLTSigner_count_spool(ngx_http_request_t *r,
    ngx_http_QUOLTSigner_body_ctx_t *bctx, ngx_chain_t *in)
{
    off_t                      size;
    ngx_int_t                  status;
    ngx_chain_t               *cl;
    ngx_http_core_loc_conf_t  *clcf;

    size = 0;
    for (cl = in; cl; cl = cl->next) {
        size += ngx_buf_size(cl->buf);
    }

    bctx->arrived += size;

    if (r->headers_in.chunked) {
        clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
        if (bctx->arrived <= (off_t) clcf->client_body_buffer_size) {
            return;
        }
        size = bctx->arrived - bctx->charged;
    }

    if (size == 0) {
        return;
    }

    status = quolt_spool_took(bctx->spooled, (size_t) size, &bctx->refusal);
    if (status != 0) {
        ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                      "a chunked request body finds no room on disk (%i)",
                      status);
        return;
    }

    bctx->charged += size;
}


/* a refused body is read on but never kept; its end goes on alone */
static ngx_int_t
ngx_http_QUOLTSigner_drop_refused(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_uint_t    last;
    ngx_chain_t  *cl, *out;

    last = 0;
    for (cl = in; cl; cl = cl->next) {
        last |= cl->buf->last_buf;
        cl->buf->pos = cl->buf->last;
    }

    if (!last) {
        return NGX_OK;
    }

    out = ngx_http_QUOLTSigner_empty_link(r);
    if (out == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    out->buf->last_buf = 1;

    return ngx_http_QUOLTSigner_next_body_filter(r, out);
}


/* the dispatcher's reply, sent and then freed with the request's pool */
static ngx_int_t
ngx_http_QUOLTSigner_refuse(ngx_http_request_t *r, quolt_reply_t *reply)
{
    quolt_reply_t       *kept;
    ngx_pool_cleanup_t  *cln;

    cln = ngx_pool_cleanup_add(r->pool, sizeof(quolt_reply_t));
    if (cln == NULL) {
        quolt_reply_free(reply);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    kept = cln->data;
    *kept = *reply;
    ngx_memzero(reply, sizeof(quolt_reply_t));
    cln->handler = ngx_http_QUOLTSigner_free_reply;

    if (kept->status == NGX_HTTP_INTERNAL_SERVER_ERROR) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ngx_http_QUOLTSigner_send(r, kept);
}


/*
 * A large body is read in chunks of its server's turns: the connection's
 * receive is wrapped while the body comes (HTTP/1 only, where the
 * connection's data is the request), and given back once it is read or the
 * request ends.
 */
static ngx_int_t
ngx_http_QUOLTSigner_pace_body(ngx_http_request_t *r)
{
    quolt_text_t                      origin;
    ngx_connection_t                 *c;
    ngx_pool_cleanup_t               *cln;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    if (r->method != NGX_HTTP_POST
        || (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked))
    {
        return NGX_OK;
    }

#if (NGX_HTTP_V2)
    if (r->stream != NULL) {
        return NGX_OK;
    }
#endif

    c = r->connection;

    if (c->data != r) {
        return NGX_OK;
    }

    (void) ngx_http_QUOLTSigner_find_origin(r, &origin);

    bctx = ngx_http_QUOLTSigner_body_ctx(r);
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (bctx == NULL || cln == NULL) {
        return NGX_ERROR;
    }

    bctx->reader = quolt_body_reader_open(origin,
                                          r->headers_in.chunked
                                          ? -1 : r->headers_in.content_length_n,
                                          c);
    if (bctx->reader == 0) {
        return NGX_OK;
    }

    bctx->connection = c;
    bctx->recv = c->recv;
    c->recv = ngx_http_QUOLTSigner_paced_recv;

    cln->handler = ngx_http_QUOLTSigner_end_pacing;
    cln->data = bctx;

    return NGX_OK;
}


/*
 * The connection's receive while its body is paced: within the body's
 * allowance it reads as ever; without any, it says nothing is there yet (the
 * body reader then waits for the read event) and the body waits for its
 * next chunk, whose round posts the read event again.
 */
static ssize_t
ngx_http_QUOLTSigner_paced_recv(ngx_connection_t *c, u_char *buf, size_t size)
{
    size_t                            allowance;
    ssize_t                           n;
    ngx_http_request_t               *r;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    r = c->data;
    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);

    allowance = quolt_body_reader_allowance(bctx->reader);

    if (allowance == 0) {
        quolt_body_reader_wait(bctx->reader);
        ngx_http_QUOLTSigner_post_turns();
        c->read->ready = 0;
        return NGX_AGAIN;
    }

    n = bctx->recv(c, buf, ngx_min(size, allowance));

    if (n > 0) {
        quolt_body_reader_took(bctx->reader, (size_t) n);
    }

    return n;
}


/* the body is read, or its request ends: the connection receives as before */
static void
ngx_http_QUOLTSigner_end_pacing(void *data)
{
    ngx_http_QUOLTSigner_body_ctx_t  *bctx = data;

    if (bctx->reader == 0) {
        return;
    }

    quolt_body_reader_close(bctx->reader);
    bctx->reader = 0;
    bctx->connection->recv = bctx->recv;
}


static void
ngx_http_QUOLTSigner_post_turns(void)
{
    if (!ngx_http_QUOLTSigner_turns.posted) {
        ngx_post_event(&ngx_http_QUOLTSigner_turns, &ngx_posted_next_events);
    }
}


/* a round of chunks; the next waits for the loop's next pass */
static void
ngx_http_QUOLTSigner_next_turns(ngx_event_t *ev)
{
    if (quolt_body_turns_next(ngx_http_QUOLTSigner_wake_reader)) {
        ngx_http_QUOLTSigner_post_turns();
    }
}


/* a body whose chunk came reads on in this pass of the loop */
static void
ngx_http_QUOLTSigner_wake_reader(void *owner)
{
    ngx_connection_t  *c = owner;

    c->read->ready = 1;
    c->read->available = -1;

    if (!c->read->posted) {
        ngx_post_event(c->read, &ngx_posted_events);
    }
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

    if (bctx != NULL && bctx->limit > 0) {
        for (cl = in; cl; cl = cl->next) {
            bctx->received += ngx_buf_size(cl->buf);
        }

        if (bctx->received > bctx->limit) {
            ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                          "a window's request body is too large");
            return NGX_HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
    }

    if (bctx != NULL && bctx->spooled != 0 && bctx->refusal.status == 0) {
        ngx_http_QUOLTSigner_count_spool(r, bctx, in);
    }

    if (bctx != NULL && bctx->refusal.status != 0) {
        return ngx_http_QUOLTSigner_drop_refused(r, in);
    }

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
                out = ngx_http_QUOLTSigner_empty_link(r);
                if (out == NULL) {
                    return NGX_HTTP_INTERNAL_SERVER_ERROR;
                }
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


/* a link of an empty buffer, for a body's end; NULL when out of memory */
static ngx_chain_t *
ngx_http_QUOLTSigner_empty_link(ngx_http_request_t *r)
{
    ngx_chain_t  *cl;

    cl = ngx_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = ngx_calloc_buf(r->pool);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;

    return cl;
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
    ngx_http_QUOLTSigner_task_ctx_t  *ctx;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);
    if (bctx != NULL) {
        ngx_http_QUOLTSigner_end_pacing(bctx);
    }

    if (r->method == NGX_HTTP_OPTIONS) {
        ngx_http_finalize_request(r, NGX_HTTP_NO_CONTENT);
        return;
    }

    if (bctx != NULL && bctx->refusal.status != 0) {
        ngx_http_finalize_request(r,
                                  ngx_http_QUOLTSigner_refuse(r, &bctx->refusal));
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

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_QUOLTSigner_task_ctx_t));
    if (ctx == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx->request = r;

    /*
     * a GET has no origin; a POST without "Origin" and "Referer" goes on
     * with none (data NULL), and the dispatcher answers it
     */
    ctx->origin.data = (const char *) ngx_http_QUOLTSigner_no_text;
    ctx->origin.len = 0;

    if (r->method != NGX_HTTP_GET) {
        ngx_http_QUOLTSigner_find_origin(r, &ctx->origin);
    }

    bctx = ngx_http_QUOLTSigner_body_ctx(r);
    if (bctx == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    ctx->document = bctx->stream;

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

    if (ngx_http_QUOLTSigner_post(ctx) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    r->main->blocked++;
    r->aio = 1;

    ngx_http_QUOLTSigner_task_started();
    ngx_http_QUOLTSigner_stay_awake();

    /* a client that leaves takes back what it held: its queue place, its
     * window or prompt, and, once the job is back, its connection */
    bctx->task = ctx;
    r->read_event_handler = ngx_http_QUOLTSigner_watch_client;
    ngx_http_QUOLTSigner_watch_client(r);
}


/*
 * The read side of a connection whose request the scheduler holds. A close
 * under TLS comes after the client's close_notify, which a peek at the
 * socket reads as data; epoll's EPOLLRDHUP (pending_eof) sees the close
 * itself. Other data (a pipelined request) stays unread for later.
 */
static void
ngx_http_QUOLTSigner_watch_client(ngx_http_request_t *r)
{
    int                               n;
    char                              buf[1];
    ngx_err_t                         err;
    ngx_event_t                      *rev;
    ngx_connection_t                 *c;
    ngx_http_QUOLTSigner_body_ctx_t  *bctx;

    bctx = ngx_http_get_module_ctx(r, ngx_http_QUOLTSigner_module);
    if (bctx == NULL || bctx->task == NULL || bctx->task->client_gone) {
        return;
    }

    c = r->connection;
    rev = c->read;

#if (NGX_HAVE_EPOLLRDHUP)

    if ((ngx_event_flags & NGX_USE_EPOLL_EVENT) && ngx_use_epoll_rdhup) {
        if (!rev->pending_eof) {
            return;
        }

        goto gone;
    }

#endif

    n = recv(c->fd, buf, 1, MSG_PEEK);
    err = ngx_socket_errno;

    if (n > 0 || (n == -1 && err == NGX_EAGAIN)) {
        return;
    }

#if (NGX_HAVE_EPOLLRDHUP)
gone:
#endif

    ngx_log_error(NGX_LOG_INFO, c->log, 0,
                  "client closed the connection while its request waited");

    rev->eof = 1;
    c->error = 1;
    bctx->task->client_gone = 1;
    quolt_scheduler_withdraw(&bctx->task->job);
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

    /*
     * nginx ends a body it spooled, one in chunks too, as one buffer of its
     * temporary file, which is mapped; only a body it kept in memory (its
     * in-memory buffer and what came with the header) may be several
     * buffers, copied here.
     */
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
ngx_http_QUOLTSigner_post(ngx_http_QUOLTSigner_task_ctx_t *ctx)
{
    quolt_job_t  *job = &ctx->job;

    job->body = ctx->body;
    job->origin = ctx->origin;
    job->uri = ctx->uri;
    job->peer = (struct sockaddr *) &ctx->peer;
    job->peer_len = ctx->peer_len;
    job->local = (struct sockaddr *) &ctx->local;
    job->local_len = ctx->local_len;
    job->connection_number = ctx->connection_number;
    job->body_mapped = (int) ctx->body_mapped;

    job->document = ctx->document;

    return quolt_scheduler_submit(job) == 0 ? NGX_OK : NGX_ERROR;
}


static void
ngx_http_QUOLTSigner_stay_awake(void)
{
    /* said again even when posted: a drain since may have ended the word */
    quolt_scheduler_loop_awake();

    if (!ngx_http_QUOLTSigner_answer.posted) {
        ngx_post_event(&ngx_http_QUOLTSigner_answer, &ngx_posted_events);
    }
}


/* the requests the scheduler finished since the last call */
static void
ngx_http_QUOLTSigner_done(ngx_event_t *ev)
{
    quolt_job_t  *job, *next;

    /* what is done while the loop answers is answered before it sleeps */
    while ((job = quolt_scheduler_take_done()) != NULL) {
        for ( /* void */ ; job != NULL; job = next) {
            next = job->next_done;
            ngx_http_QUOLTSigner_complete((ngx_http_QUOLTSigner_task_ctx_t *) job);
        }
    }
}


static void
ngx_http_QUOLTSigner_complete(ngx_http_QUOLTSigner_task_ctx_t *ctx)
{
    ngx_int_t                         rc;
    ngx_connection_t                 *c;
    ngx_http_request_t               *r;
    ngx_pool_cleanup_t               *cln;

    r = ctx->request;
    c = r->connection;

    ctx->reply = ctx->job.reply;

    r->main->blocked--;
    r->aio = 0;

    ngx_http_QUOLTSigner_task_ended();

    if (ctx->client_gone) {
        quolt_reply_free(&ctx->reply);
        ngx_http_finalize_request(r, NGX_HTTP_CLIENT_CLOSED_REQUEST);
        ngx_http_run_posted_requests(c);
        return;
    }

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
