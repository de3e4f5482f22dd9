/* A discarding object-store sink on 127.0.0.1 for the checkpoint-write benchmark: one thread per
 * connection, keep-alive, every request body read and thrown away. It answers what a checkpoint
 * writer sends: Initiate (POST ?uploads) with an upload id, parts and plain puts (PUT) with an
 * ETag, Complete (POST ?uploadId=) with its result, Abort and deletes (DELETE) with 204; anything
 * else gets 404. Signatures are not looked at. "Expect: 100-continue" is answered at once.
 * GET /__stats answers the body bytes taken so far (decimal).
 *
 * Usage: checkpoint_sink [port]   (0 or none: any free port). Prints "PORT <n>" once listening;
 * ends when its standard input closes. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* Turns each connection into a loop of read header, drop body, answer. main accepts sockets and
   hands each one to its own detached serve thread, which owns the descriptor from then on. serve
   keeps one buffer for the whole connection, because a single recv may bring the end of one
   request together with the start of the next. The threads share only the two atomic counters
   below, so no lock is needed. A failed read or send ends just that connection, while end of input
   on stdin ends the whole process. */
#define BUF_SIZE (4 << 20)
#define MAX_HEADER (64 << 10)

/* Grows by a request's declared length once its whole body has been read, so a transfer cut off
   midway adds nothing. */
static atomic_ullong body_bytes;
static atomic_ullong upload_ids;

/* Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer's hangup into an
   error return; without it SIGPIPE would end the whole process, not just this connection. */
static int send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* `extra` holds complete header lines, each with its own CRLF, or is NULL. A NULL or empty body
   gives Content-Length: 0, which a keep-alive client needs to know that the answer is over. */
static int reply(int fd, const char* status, const char* extra, const char* body) {
    char head[1024];
    size_t blen = body ? strlen(body) : 0;
    int n = snprintf(head, sizeof(head), "HTTP/1.1 %s\r\nContent-Length: %zu\r\n%sConnection: keep-alive\r\n\r\n",
                     status, blen, extra ? extra : "");
    if (send_all(fd, head, (size_t)n) != 0) return -1;
    return blen ? send_all(fd, body, blen) : 0;
}

/* The value of header `name` in the header block [h, end), copied to out; 0 when absent. */
static int header_value(const char* h, const char* end, const char* name, char* out, size_t cap) {
    size_t nl = strlen(name);
    for (const char* line = h; line < end;) {
        const char* eol = memmem(line, (size_t)(end - line), "\r\n", 2);
        /* `end` points at the blank line's CRLFCRLF, so the last header has no CRLF inside the
           range and runs up to `end`. The step of eol + 2 then passes `end` and stops the loop. */
        if (!eol) eol = end;
        if ((size_t)(eol - line) > nl && line[nl] == ':' && strncasecmp(line, name, nl) == 0) {
            const char* v = line + nl + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) v++;
            /* A value longer than the buffer is cut to cap - 1 bytes, leaving room for the
               terminator. */
            size_t len = (size_t)(eol - v) < cap - 1 ? (size_t)(eol - v) : cap - 1;
            memcpy(out, v, len);
            out[len] = 0;
            return 1;
        }
        line = eol + 2;
    }
    return 0;
}

static void* serve(void* arg) {
    int fd = (int)(intptr_t)arg;
    char* buf = malloc(BUF_SIZE);
    size_t have = 0;
    int one = 1;
    /* reply sends head and body separately; without this the small second send could wait for the
       peer's delayed ACK. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    while (buf) {
        /* The header block. */
        char* end = NULL;
        while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
            /* Checked before each recv, so there is always room left in the buffer and the recv
               size can't reach 0, which would look like a closed connection. */
            if (have >= MAX_HEADER) goto out;
            ssize_t r = recv(fd, buf + have, BUF_SIZE - have, 0);
            if (r <= 0) goto out;
            have += (size_t)r;
        }
        size_t head_len = (size_t)(end - buf) + 4;
        char method[16] = {0}, target[2048] = {0};
        if (sscanf(buf, "%15s %2047s", method, target) != 2) goto out;
        const char* hdrs = memchr(buf, '\n', head_len);
        hdrs = hdrs ? hdrs + 1 : end;
        char value[256];
        unsigned long long length = 0;
        if (header_value(hdrs, end, "Content-Length", value, sizeof(value))) length = strtoull(value, NULL, 10);
        int expect = header_value(hdrs, end, "Expect", value, sizeof(value)) && strcasecmp(value, "100-continue") == 0;
        /* What follows the header in the buffer moves to the front. */
        memmove(buf, buf + head_len, have - head_len);
        have -= head_len;
        static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
        /* Must go out before the body is read: a client that sent Expect may hold the body back
           until it sees this. */
        if (expect && send_all(fd, CONTINUE, sizeof(CONTINUE) - 1) != 0) goto out;
        /* The body, thrown away. */
        unsigned long long left = length;
        /* Only bytes of this body are dropped. With 1000 bytes buffered and a length of 300, 300
           go and the other 700 move to the front as the start of the next request. */
        size_t from_buf = have < left ? have : (size_t)left;
        left -= from_buf;
        memmove(buf, buf + from_buf, have - from_buf);
        have -= from_buf;
        while (left > 0) {
            ssize_t r = recv(fd, buf, left < BUF_SIZE ? (size_t)left : BUF_SIZE, 0);
            if (r <= 0) goto out;
            left -= (unsigned long long)r;
        }
        atomic_fetch_add(&body_bytes, length);

        int rc;
        if (strcmp(method, "POST") == 0 && strstr(target, "uploads")) {
            char body[512];
            snprintf(body, sizeof(body),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>b</Bucket>"
                     "<Key>k</Key><UploadId>sink-%llu</UploadId></InitiateMultipartUploadResult>",
                     (unsigned long long)atomic_fetch_add(&upload_ids, 1));
            rc = reply(fd, "200 OK", "Content-Type: application/xml\r\n", body);
        } else if (strcmp(method, "POST") == 0 && strstr(target, "uploadId=")) {
            rc = reply(fd, "200 OK", "Content-Type: application/xml\r\n",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Location>l</Location>"
                       "<Bucket>b</Bucket><Key>k</Key><ETag>\"sink-complete\"</ETag></CompleteMultipartUploadResult>");
        } else if (strcmp(method, "PUT") == 0) {
            rc = reply(fd, "200 OK", "ETag: \"sink-etag\"\r\n", NULL);
        } else if (strcmp(method, "DELETE") == 0) {
            /* Written out by hand because reply always adds Content-Length, which a 204 must not
               carry. */
            static const char NO_CONTENT[] = "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";
            rc = send_all(fd, NO_CONTENT, sizeof(NO_CONTENT) - 1);
        } else if (strcmp(method, "GET") == 0 && strcmp(target, "/__stats") == 0) {
            char body[32];
            snprintf(body, sizeof(body), "%llu", (unsigned long long)atomic_load(&body_bytes));
            rc = reply(fd, "200 OK", NULL, body);
        } else {
            rc = reply(fd, "404 Not Found", NULL, NULL);
        }
        if (rc != 0) goto out;
    }
out:
    free(buf);
    close(fd);
    return NULL;
}

static void* watch_stdin(void* arg) {
    (void)arg;
    char c;
    /* Input bytes are ignored; read returns 0 once the other end of the pipe is closed, including
       when the parent process dies. */
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 0;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    /* getsockname replaces the requested port in `a` with the bound one, which matters when port 0
       was asked for. */
    if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(ls, 512) != 0 ||
        getsockname(ls, (struct sockaddr*)&a, &alen) != 0) {
        perror("checkpoint_sink");
        return 1;
    }
    printf("PORT %d\n", ntohs(a.sin_port));
    /* Stdout to a pipe is fully buffered, so without the flush a parent waiting for the port would
       hang. */
    fflush(stdout);
    pthread_t w;
    pthread_create(&w, NULL, watch_stdin, NULL);
    for (;;) {
        int fd = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("accept");
            return 1;
        }
        pthread_t t;
        pthread_attr_t at;
        pthread_attr_init(&at);
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
        /* A small stack is enough for many connections, since the 4 MiB buffer is on the heap. */
        pthread_attr_setstacksize(&at, 256 << 10);
        if (pthread_create(&t, &at, serve, (void*)(intptr_t)fd) != 0) close(fd);
        pthread_attr_destroy(&at);
    }
}
