#include "runtime/net/tls-stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/net/basic_socket.h"

namespace zelkor::net {

namespace {

void init_openssl() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

// errno for an OpenSSL error code: the stream below failed, OpenSSL itself failed, or the peer
// or the protocol was refused.
int errno_of(unsigned long code) {
    if (ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code);
    if (ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_BIO_LIB)) return ECONNRESET;
    if (ERR_FATAL_ERROR(code)) return EIO;
    return EPERM;
}

// Empties the calling OS thread's error queue into ERROR lines, one per code. Returns the errno
// the last code maps to, or 0 when the queue was empty.
int drain_errors(const char* prefix) {
    int err = 0;
    while (unsigned long code = ERR_get_error()) {
        char text[512];
        ERR_error_string_n(code, text, sizeof(text));
        LOG_ERROR(prefix, text);
        err = errno_of(code);
    }
    return err;
}

class TLSContextImpl final : public TLSContext {
public:
    ~TLSContextImpl() override {
        OPENSSL_cleanse(pass_, sizeof(pass_));
        SSL_CTX_free(ctx);
    }

    int set_key_password(const char* pass) override {
        size_t n = pass ? strnlen(pass, sizeof(pass_) - 1) : 0;
        if (n) memcpy(pass_, pass, n);
        pass_[n] = '\0';
        return int(n);
    }

    int set_cert(const char* pem) override {
        ERR_clear_error();
        BIO* b = BIO_new_mem_buf(pem, -1);
        X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        bool ok = x && SSL_CTX_use_certificate(ctx, x) == 1;
        X509_free(x);
        if (!ok) {
            drain_errors("");
            set_errno(EINVAL);
            return -1;
        }
        return 0;
    }

    int set_pkey(const char* pem, const char* pass) override {
        ERR_clear_error();
        if (pass) {
            SSL_CTX_set_default_passwd_cb(ctx, &pass_cb);
            SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
            set_key_password(pass);
        }
        BIO* b = BIO_new_mem_buf(pem, -1);
        EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, &pass_cb, this) : nullptr;
        BIO_free(b);
        // The pass phrase has done its work; it does not stay in memory for the context's life.
        OPENSSL_cleanse(pass_, sizeof(pass_));
        bool ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
        if (!ok) {
            drain_errors("");
            set_errno(EINVAL);
            return -1;
        }
        return 0;
    }

    int set_verify_mode(int mode) override {
        ERR_clear_error();
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) drain_errors("");
        SSL_CTX_set_verify(ctx, mode, nullptr);
        return 0;
    }

    int set_verify_file(const char* path) override {
        ERR_clear_error();
        if (!path || SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1) {
            drain_errors("");
            LOG_ERROR_RETURN(EINVAL, -1, "cannot load the certificate bundle ", path ? path : "(null)");
        }
        SSL_CTX_set_verify(ctx, TLS_VERIFY_PEER, nullptr);
        return 0;
    }

    SSL_CTX* ctx = nullptr;

private:
    static int pass_cb(char* buf, int size, int, void* user) {
        auto* self = static_cast<TLSContextImpl*>(user);
        int n = int(strnlen(self->pass_, sizeof(self->pass_) - 1));
        if (n > size) n = size;
        memcpy(buf, self->pass_, size_t(n));
        return n;
    }

    char pass_[4096] = {};
};

class TLSSocketStream;

BIO_METHOD* bio_method();

class TLSSocketStream final : public ForwardSocketStream {
public:
    TLSSocketStream(ISocketStream* base, bool ownership) : ForwardSocketStream(base, ownership) {}

    ~TLSSocketStream() override {
        ErrnoSaver saved;
        if (ssl && !closed_ && !failed_ && SSL_is_init_finished(ssl)) {
            ERR_clear_error();
            SSL_shutdown(ssl);
            ERR_clear_error();
        }
        if (!closed_ && m_ownership) m_underlay->close();
        SSL_free(ssl);
    }

    int close() override {
        int rc = shutdown(SHUT_RDWR) < 0 ? -1 : 0;
        closed_ = true;
        if (!m_ownership) return rc;
        int rc2 = m_underlay->close();
        return rc < 0 ? rc : rc2;
    }

    // Sends close-notify; `how` does not apply to TLS. A connection that never completed its
    // handshake, or already failed, has nothing to close.
    int shutdown(int) override {
        if (closed_ || failed_ || !SSL_is_init_finished(ssl)) return 0;
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        if (r < 0) return fail_io(r);
        return r;
    }

    ssize_t recv(void* buf, size_t count, int = 0) override {
        if (hostname_error_) return refuse();
        if (count == 0) return 0;
        ERR_clear_error();
        int r = SSL_read(ssl, buf, count > INT_MAX ? INT_MAX : int(count));
        if (r > 0) return r;
        return fail_io(r);
    }
    ssize_t send(const void* buf, size_t count, int = 0) override {
        if (hostname_error_) return refuse();
        if (count == 0) return 0;
        ERR_clear_error();
        int r = SSL_write(ssl, buf, count > INT_MAX ? INT_MAX : int(count));
        if (r > 0) return r;
        return fail_io(r);
    }
    // One transfer into (out of) the first non-empty entry only.
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        while (iovcnt > 0 && iov->iov_len == 0) iov++, iovcnt--;
        return iovcnt > 0 ? recv(iov->iov_base, iov->iov_len, flags) : 0;
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override {
        while (iovcnt > 0 && iov->iov_len == 0) iov++, iovcnt--;
        return iovcnt > 0 ? send(iov->iov_base, iov->iov_len, flags) : 0;
    }

    // Decrypted bytes not handed out yet, or record bytes read from the connection and not yet
    // processed: neither shows on the kernel socket.
    bool holds_input() const { return ssl && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1); }

    ssize_t read(void* buf, size_t count) override { return whole(buf, count, false); }
    ssize_t write(const void* buf, size_t count) override { return whole(const_cast<void*>(buf), count, true); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return whole_vector(iov, iovcnt, false); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override { return whole_vector(iov, iovcnt, true); }

    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        return sendfile_fallback(this, in_fd, offset, count);
    }

    int set_hostname(const char* name) {
        ERR_clear_error();
        unsigned char addr[16];
        bool ip = name && (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1);
        bool ok;
        if (!name || !*name) {
            ok = false;
        } else if (ip) {
            // An address is checked against the certificate's IP entries, never its DNS names,
            // and does not go into the server name extension, which carries host names only.
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
        } else {
            // A wildcard stands only for a whole leftmost label: by default OpenSSL would let
            // "b*.example" name "bkt.example". The subject's common name stays in use for a
            // certificate without DNS entries (OpenSSL's default, as in Python's ssl).
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
        }
        if (!ok) {
            drain_errors("");
            hostname_error_ = true;
            LOG_ERROR_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", "[hostname=", name ? name : "", "]");
        }
        return 0;
    }

    ISocketStream* below() const { return m_underlay; }

    SSL* ssl = nullptr;
    bool eof = false;  // the stream below reported its end

private:
    ssize_t refuse() {
        set_errno(EINVAL);
        return -1;
    }

    // After SSL_read, SSL_write or SSL_shutdown returned r <= 0.
    ssize_t fail_io(int r) {
        int below_errno = get_errno();
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return 0;
        }
        if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) failed_ = true;
        int err = drain_errors("SSL error: ");
        // The queue says only "certificate verify failed": why (an expired certificate, another
        // host name, an issuer not trusted) is kept on the connection.
        long verdict = SSL_get_verify_result(ssl);
        if (e == SSL_ERROR_SSL && err != 0 && verdict != X509_V_OK) {
            LOG_ERROR("peer certificate refused: ", X509_verify_cert_error_string(verdict), " [verify_result=", verdict,
                      "]");
        }
        // Nothing queued: the stream below failed (its errno stands), or ended mid-handshake.
        if (!err) err = eof ? ECONNRESET : below_errno;
        set_errno(err);
        return -1;
    }

    // read / write: the whole count, short only at the end of the stream.
    ssize_t whole(void* buf, size_t count, bool is_write) {
        size_t done = 0;
        while (done < count) {
            char* p = static_cast<char*>(buf) + done;
            ssize_t r = is_write ? send(p, count - done) : recv(p, count - done);
            // What moved is reported; the failure shows on the next call.
            if (r < 0) return done > 0 ? ssize_t(done) : r;
            if (r == 0) break;
            done += size_t(r);
        }
        return ssize_t(done);
    }

    ssize_t whole_vector(const struct iovec* iov, int iovcnt, bool is_write) {
        if (iovcnt == 1) return whole(iov->iov_base, iov->iov_len, is_write);
        if (iovcnt <= 0) return 0;
        iovec_copy copy(iov, iovcnt);
        iovector_view v = copy.view();
        ssize_t total = 0;
        while (v.iovcnt > 0 && v.sum() > 0) {
            ssize_t r = is_write ? send(v.iov, v.iovcnt) : recv(v.iov, v.iovcnt);
            if (r < 0) return total > 0 ? total : r;
            if (r == 0) break;
            total += r;
            v.extract_front(uint64_t(r));
        }
        return total;
    }

    bool closed_ = false;          // close() ran: nothing more to shut down or close
    bool failed_ = false;          // a fatal error: no close-notify may follow
    bool hostname_error_ = false;  // the peer could not be pinned to its name: never talk to it
};

// The BIO's callbacks move OpenSSL's records straight through the stream below, which parks the
// coroutine until the socket is ready; retry flags are never set.
int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<TLSSocketStream*>(BIO_get_data(b));
    return int(t->below()->write(data, size_t(len)));
}

int bio_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<TLSSocketStream*>(BIO_get_data(b));
    ssize_t r = t->below()->recv(data, size_t(len), 0);
    if (r == 0) t->eof = true;
    return int(r);
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, int(strlen(s))); }

long bio_ctrl(BIO* b, int cmd, long num, void*) {
    switch (cmd) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(b);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(b, int(num));
            return 1;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case BIO_CTRL_EOF: {
            // OpenSSL asks this after a read of 0 to tell the peer's end from a failure.
            auto* t = static_cast<TLSSocketStream*>(BIO_get_data(b));
            return t && t->eof ? 1 : 0;
        }
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

int bio_destroy(BIO*) { return 1; }

struct BioMethodHolder {
    BioMethodHolder() {
        m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "BIO_ZELKOR_SOCKSTREAM");
        if (!m) return;
        BIO_meth_set_write(m, &bio_write);
        BIO_meth_set_read(m, &bio_read);
        BIO_meth_set_puts(m, &bio_puts);
        BIO_meth_set_ctrl(m, &bio_ctrl);
        BIO_meth_set_create(m, &bio_create);
        BIO_meth_set_destroy(m, &bio_destroy);
    }
    ~BioMethodHolder() { BIO_meth_free(m); }
    BIO_METHOD* m = nullptr;
};

BIO_METHOD* bio_method() {
    // Filled in completely before any thread can see it (a function-local static).
    static BioMethodHolder holder;
    return holder.m;
}

class TLSSocketClient final : public ForwardSocketClient {
public:
    TLSSocketClient(TLSContext* ctx, ISocketClient* base, bool ownership)
        : ForwardSocketClient(base, ownership), ctx_(ctx) {}

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        return wrap(m_underlay->connect(remote, local));
    }
    ISocketStream* connect(const char* path, size_t count = 0) override { return wrap(m_underlay->connect(path, count)); }

private:
    // A failed connect is reported with its own errno (it has logged its line).
    ISocketStream* wrap(ISocketStream* s) {
        if (!s) return nullptr;
        ISocketStream* t = new_tls_stream(ctx_, s, TLS_ROLE_CLIENT, true);
        if (!t) {
            ErrnoSaver saved;
            delete s;
        }
        return t;
    }

    TLSContext* ctx_;  // not owned
};

class TLSSocketServer final : public ForwardSocketServer {
public:
    TLSSocketServer(TLSContext* ctx, ISocketServer* base, bool ownership)
        : ForwardSocketServer(base, ownership), ctx_(ctx) {}

    ISocketStream* accept(EndPoint* peer = nullptr) override {
        ISocketStream* s = m_underlay->accept(peer);
        if (!s) return nullptr;
        ISocketStream* t = new_tls_stream(ctx_, s, TLS_ROLE_SERVER, true);
        if (!t) {
            ErrnoSaver saved;
            delete s;
        }
        return t;
    }

    int set_handler(Handler handler) override {
        handler_ = handler;
        return m_underlay->set_handler(Handler(this, &on_connection));
    }

private:
    static int on_connection(void* self, ISocketStream* s) {
        auto* me = static_cast<TLSSocketServer*>(self);
        ISocketStream* t = new_tls_stream(me->ctx_, s, TLS_ROLE_SERVER, false);
        if (!t) return -1;
        int r = me->handler_ ? me->handler_(t) : 0;
        delete t;
        return r;
    }

    TLSContext* ctx_;  // not owned
    Handler handler_;
};

}  // namespace

uint64_t TLSContext::next_serial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;  // uniqueness is all that is asked
}

TLSContext* new_tls_context(const char* cert, const char* key, const char* pass, int version) {
    init_openssl();
    ERR_clear_error();
    auto* c = new TLSContextImpl;
    c->ctx = SSL_CTX_new(TLS_method());
    if (!c->ctx) {
        ErrnoSaver saved;
        drain_errors("Failed to initial TLS: ");
        delete c;
        LOG_ERROR("Failed to create TLS context");
        return nullptr;
    }
    if (version != 0) {
        int v = version == 1 ? TLS1_1_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(c->ctx, v);
        SSL_CTX_set_max_proto_version(c->ctx, v);
    }
    // A peer that closes without close-notify ends the stream instead of failing it; the layers
    // above frame their data (HTTP lengths and chunks), so a truncation still shows there.
    SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (cert && c->set_cert(cert) != 0) {
        ErrnoSaver saved;
        delete c;
        LOG_ERROR("Failed to set TLS cert");
        return nullptr;
    }
    if (key && c->set_pkey(key, pass) != 0) {
        ErrnoSaver saved;
        delete c;
        LOG_ERROR("Failed to set TLS pkey");
        return nullptr;
    }
    return c;
}

ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, int role, bool ownership) {
    if (!ctx || !base) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", "[ctx=", static_cast<const void*>(ctx), "][base=",
                         static_cast<const void*>(base), "]");
    }
    LOG_DEBUG("New tls stream on ", "[ctx=", static_cast<const void*>(ctx), "][base=", static_cast<const void*>(base),
              "]");
    ERR_clear_error();
    SSL* ssl = SSL_new(static_cast<TLSContextImpl*>(ctx)->ctx);
    BIO* bio = ssl && bio_method() ? BIO_new(bio_method()) : nullptr;
    if (!bio) {
        drain_errors("");
        SSL_free(ssl);
        LOG_ERROR_RETURN(ENOMEM, nullptr, "Failed to create TLS connection");
    }
    auto* t = new TLSSocketStream(base, ownership);
    t->ssl = ssl;
    BIO_set_data(bio, t);
    BIO_set_shutdown(bio, 0);  // OpenSSL never closes the stream below
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    if (role == TLS_ROLE_CLIENT) SSL_set_connect_state(ssl);
    else if (role == TLS_ROLE_SERVER) SSL_set_accept_state(ssl);
    return t;
}

ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership) {
    if (!ctx || !base) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", "[ctx=", static_cast<const void*>(ctx), "][base=",
                         static_cast<const void*>(base), "]");
    }
    return new TLSSocketClient(ctx, base, ownership);
}

ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership) {
    if (!ctx || !base) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid parameters, ", "[ctx=", static_cast<const void*>(ctx), "][base=",
                         static_cast<const void*>(base), "]");
    }
    return new TLSSocketServer(ctx, base, ownership);
}

bool tls_stream_holds_input(ISocketStream* stream) {
    if (!stream) return false;
    if (auto* t = dynamic_cast<TLSSocketStream*>(stream)) return t->holds_input();
    if (auto* f = dynamic_cast<ForwardSocketStream*>(stream)) {
        return tls_stream_holds_input(dynamic_cast<ISocketStream*>(f->get_underlying(0)));
    }
    return false;
}

int tls_stream_set_hostname(ISocketStream* stream, const char* name) {
    if (!stream) return 0;
    if (auto* t = dynamic_cast<TLSSocketStream*>(stream)) return t->set_hostname(name);
    if (auto* f = dynamic_cast<ForwardSocketStream*>(stream)) {
        return tls_stream_set_hostname(dynamic_cast<ISocketStream*>(f->get_underlying(0)), name);
    }
    return 0;
}

}  // namespace zelkor::net
