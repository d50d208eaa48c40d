/*
 * The C boundary between the host's nginx module and the request dispatcher.
 * Everything behind it is C++; nothing of it throws across this line.
 */
#ifndef QUOLT_DISPATCH_H
#define QUOLT_DISPATCH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* data;
    size_t len;
} quolt_text_t;

/*
 * What a request needs of the host's threads (the scheduler's kinds,
 * WorkKind in host/dispatcher/request_scheduler.h): the commands of keys and
 * signatures, which the signing library runs one at a time; the commands
 * that may stand at a window for as long as the user takes; file-store work
 * in folders a page was already allowed; and every other command.
 */
#define QUOLT_KIND_GENERAL 0
#define QUOLT_KIND_CRYPTO 1
#define QUOLT_KIND_WINDOWS 2
#define QUOLT_KIND_FILES 3

typedef struct {
    /* HTTP status to send; 102: send with 200, then end the host; 500: send
     * the server's own error page. */
    int status;
    char* body; /* owned by the dispatcher: free with quolt_reply_free */
    size_t len;
} quolt_reply_t;

/*
 * A request body read as it arrives (host/dispatcher/document_stream.h): the
 * document of a signature in hex is decoded and hashed while the rest of the
 * body comes, and its text is left out of what the server keeps. Every
 * piece of the body goes through quolt_document_stream_feed in order, which
 * says what the server keeps of it: the piece's bytes [0, drop_begin), then
 * restore, then the bytes from drop_end on.
 */
typedef struct quolt_document_stream_s quolt_document_stream_t;

typedef struct {
    size_t drop_begin;
    size_t drop_end;
    quolt_text_t restore; /* valid until the next call */
} quolt_body_cut_t;

/* NULL when the route signs no document, the body is too small to gain
 * from it or the request names no origin; the body is then kept as it comes.
 * origin is the request's "Origin" (or "Referer") as sent: the document is
 * kept only when the body's session is one of that origin's site. */
quolt_document_stream_t* quolt_document_stream_open(quolt_text_t uri, quolt_text_t origin,
                                                    uint64_t body_length);
/* 0, or -1 when the stream ran out of memory (the request cannot go on). */
int quolt_document_stream_feed(quolt_document_stream_t* stream, quolt_text_t piece, int last,
                               quolt_body_cut_t* cut);
/* Stops the stream's thread and frees it; NULL does nothing. */
void quolt_document_stream_close(quolt_document_stream_t* stream);

void quolt_reply_free(quolt_reply_t* reply);

/*
 * Request bodies read in turns by server (host/dispatcher/body_turns.h), on
 * the event loop only. A POST's body begins to be read: its reader, or 0
 * when the body is small enough to be read as it comes. origin as for the
 * stream; content_length -1 for a body in chunks. owner is what
 * quolt_body_turns_next hands to wake when the reader's chunk comes.
 */
uint64_t quolt_body_reader_open(quolt_text_t origin, int64_t content_length, void* owner);
/* The bytes the reader may read now; 0 until its chunk comes, and again
 * from the next round on. */
size_t quolt_body_reader_allowance(uint64_t reader);
void quolt_body_reader_took(uint64_t reader, size_t bytes);
/* Its client has sent more than its allowance: it waits for a chunk. */
void quolt_body_reader_wait(uint64_t reader);
/* One round of chunks (a bounded number, one pass of the loop's worth),
 * each woken through wake; 1 when bodies still wait for the next round,
 * else 0. */
int quolt_body_turns_next(void (*wake)(void* owner));
/* The body is read or its request has ended; 0 does nothing. */
void quolt_body_reader_close(uint64_t reader);

/*
 * The account of request bodies kept on disk (host/dispatcher/
 * spool_account.h), on the event loop. Opened once as the worker starts,
 * for the file system of folder (where the server writes bodies).
 */
void quolt_spool_open(quolt_text_t folder);
/* A body beyond the server's in-memory buffer begins, before any of it is
 * read: content_length its length, or -1 for a body in chunks, which is
 * charged as it comes. Returns the body's number, or 0 with refusal set to
 * the reply that refuses it (507 or 503; free it with quolt_reply_free). */
uint64_t quolt_spool_reserve(int64_t content_length, quolt_reply_t* refusal);
/* bytes of the body passed the body filter: 0, or, for a body in chunks
 * that would pass a bound, its status with refusal set as above. */
int quolt_spool_took(uint64_t body, size_t bytes, quolt_reply_t* refusal);
/* The body's file is gone (its request ended); 0 does nothing. */
void quolt_spool_release(uint64_t body);

/* The most bytes a route's body may hold, 0 when only the server's own
 * bound applies: the routes that stand at a window keep their requests for
 * as long as the user takes, so each is bounded by what it carries
 * (host/dispatcher/window_bounds.h); a save's data is the file the user
 * saves, bounded only by the server. */
uint64_t quolt_body_limit(quolt_text_t uri);

/*
 * One request handed to the scheduler, copied by the event loop, and the
 * reply the scheduler's thread writes: body, the raw "Origin" (or
 * "Referer") value, data NULL when a POST had neither, the URI, the
 * connection's peer and local socket addresses and the server's number for
 * the connection, which it gives no other connection while the process runs
 * (0: none). body_mapped is set when the body is a private, read-only
 * mapping of a file, whose pages the dispatcher may drop once it has read
 * them. document is the stream that read the body as it arrived, or NULL.
 */
typedef struct quolt_job_s quolt_job_t;

struct quolt_job_s {
    quolt_text_t body;
    quolt_text_t origin;
    quolt_text_t uri;
    const struct sockaddr* peer;
    socklen_t peer_len;
    const struct sockaddr* local;
    socklen_t local_len;
    uint64_t connection_number;
    int kind;
    int body_mapped;
    quolt_document_stream_t* document;
    quolt_reply_t reply;
    /* the scheduler's own */
    void* scheduled;
    quolt_job_t* next_done;
};

/*
 * The worker's scheduler (host/dispatcher/request_scheduler.h): requests
 * wait in it holding no thread and run on threads of its own. Opened once
 * before the worker serves; returns a descriptor that becomes readable when
 * requests are done, or -1.
 */
int quolt_scheduler_open(void);

/*
 * Queues a request (its kind is set here, by its URI). It comes back
 * through quolt_scheduler_take_done with its reply, which says why when the
 * request was refused (its server has too many requests waiting). Returns
 * 0, or -1 when the scheduler could not take it (nothing was done).
 *
 * Who runs the peer is learned first, once per connection, and never with
 * a wait: a request of another user's program is answered here and comes
 * back on the next take, queued nowhere; where the kernel cannot say at
 * once, the connection table is read on a scheduler thread while the
 * request waits counted under its connection, and it is queued under its
 * server once its peer is known to be the host's user.
 */
int quolt_scheduler_submit(quolt_job_t* job);

/*
 * The job's client has gone: waiting, it comes back at once through
 * quolt_scheduler_take_done (with no reply); at a window or prompt, that
 * ends as the user's cancel would; working with a card or key, it runs to
 * its end. Its reply is not for anybody either way. Called on the event
 * loop, for a job submitted and not yet taken back.
 */
void quolt_scheduler_withdraw(quolt_job_t* job);

/*
 * The requests done since the last call, linked through next_done. Once it
 * returned some, the event loop calls it again after answering them, until
 * it returns NULL: requests done meanwhile are handed over without a
 * wake-up of the descriptor.
 */
quolt_job_t* quolt_scheduler_take_done(void);

/*
 * The event loop says it will call quolt_scheduler_take_done, until it
 * returns NULL, before it next waits for events: until then requests done
 * do not make the descriptor readable.
 */
void quolt_scheduler_loop_awake(void);

/*
 * Ends the scheduler when the worker ends: waits for the requests under
 * way (quolt_announce_ending closes their windows first); those still
 * waiting come back refused.
 */
void quolt_scheduler_close(void);

/* Ends the host about one second from now. */
void quolt_schedule_self_termination(void);

/*
 * Installs the host's crash handler for a process of the host (master or
 * worker), with the crash logs in "logs" under the host folder (nginx's
 * prefix). Signal handlers do not survive exec, so each nginx process
 * installs its own.
 */
void quolt_install_crash_handler(quolt_text_t host_folder);

/*
 * Undoes an update whose worker ended half-way, before this new worker
 * serves (the host folder is nginx's prefix). Never fails.
 */
void quolt_recover_interrupted_update(quolt_text_t host_folder);

/*
 * Sets how the worker's heap keeps and hands back memory: once, when a
 * worker starts, before its first request.
 */
void quolt_tune_worker_memory(void);

/*
 * Gives the calling thread its own stack for the crash handler; cheap after
 * the first call on a thread, so every request a thread runs starts with it.
 */
void quolt_prepare_thread(void);

/*
 * The worker's word to the windows the signing library shows for its
 * requests: opened before the worker serves, announced when it is told to
 * quit. A window standing then closes and its request is answered with an
 * error that says the service stops; a request that would open one later
 * fails the same way at once.
 */
void quolt_open_ending_notice(void);
void quolt_announce_ending(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOLT_DISPATCH_H */
