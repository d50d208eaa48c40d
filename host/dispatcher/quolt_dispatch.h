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

typedef struct {
    /* HTTP status to send; 102: send with 200, then end the host; 500: send
     * the server's own error page. */
    int status;
    char* body; /* owned by the dispatcher: free with quolt_reply_free */
    size_t len;
} quolt_reply_t;

/*
 * The thread pools a request runs on. The commands of keys and signatures,
 * which the signing library runs one at a time, have a pool of their own;
 * so have the commands that may stand at a window for as long as the user
 * takes, so that they never hold up a request that shows none; every other
 * command runs on the general pool.
 */
#define QUOLT_LANE_GENERAL 0
#define QUOLT_LANE_CRYPTO 1
#define QUOLT_LANE_WINDOWS 2

/* The status of a request that belongs on another pool than the general
 * one: post it there and call again with that lane. */
#define QUOLT_RUN_IN_CRYPTO_POOL QUOLT_LANE_CRYPTO
#define QUOLT_RUN_IN_WINDOW_POOL QUOLT_LANE_WINDOWS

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

/* NULL when the route signs no document or the body is too small to gain
 * from it; the body is then kept as it comes. */
quolt_document_stream_t* quolt_document_stream_open(quolt_text_t uri, uint64_t body_length);
/* 0, or -1 when the stream ran out of memory (the request cannot go on). */
int quolt_document_stream_feed(quolt_document_stream_t* stream, quolt_text_t piece, int last,
                               quolt_body_cut_t* cut);
/* Stops the stream's thread and frees it; NULL does nothing. */
void quolt_document_stream_close(quolt_document_stream_t* stream);

/*
 * One request: body, the raw "Origin" (or "Referer") value, data NULL when
 * a POST had neither, the URI, the connection's peer and local socket
 * addresses and the server's number for the connection, which it gives no
 * other connection while the process runs (0: none). Safe to call from
 * several threads at once; never called on nginx's event loop because it
 * may wait for the user. On the general lane a request that belongs on
 * another is not run but answered with QUOLT_RUN_IN_CRYPTO_POOL or
 * QUOLT_RUN_IN_WINDOW_POOL, without a body. body_mapped is set when the body
 * is a private, read-only mapping of a file, whose pages the dispatcher may
 * drop once it has read them. document is the stream that read the body
 * as it arrived, or NULL. Returns reply->status.
 */
int quolt_process_request(quolt_text_t body, quolt_text_t origin, quolt_text_t uri,
                          const struct sockaddr* peer, socklen_t peer_len,
                          const struct sockaddr* local, socklen_t local_len,
                          uint64_t connection_number, int lane, int body_mapped,
                          quolt_document_stream_t* document, quolt_reply_t* reply);

void quolt_reply_free(quolt_reply_t* reply);

/*
 * The lane of the command the URI names under "/v1"; QUOLT_LANE_GENERAL for
 * every other URI. A request outside "/v1" names its command in the body and
 * is sorted by quolt_process_request.
 */
int quolt_route_lane(quolt_text_t uri);

/*
 * The crypto commands waiting for a thread (host/dispatcher/crypto_lane_queue.h),
 * oldest first. The event loop pushes a request and posts a task that pops
 * whichever request is oldest when it runs; none of these throws or waits
 * for more than the queue's own lock.
 */
void quolt_lane_push(void* request, uint64_t now_msec);
void* quolt_lane_pop(void);
int quolt_lane_remove(void* request);
size_t quolt_lane_waiting_since(uint64_t since_msec);
size_t quolt_lane_size(void);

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
 * the first call on a thread, so every thread-pool task starts with it.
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
