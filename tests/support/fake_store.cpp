/*
 * Starts the fake store's script as a child process and drives it over a loopback TCP connection.
 * start() spawns the script, learns both of its ports from the one line it prints, and opens the
 * control connection that later calls share. Each control method builds a one-line JSON object,
 * passes it through control(), which sends it and reads one reply line, and judges the reply with
 * ok(); those that return data then parse the reply again. Failures leave their reason in error_,
 * and stop() takes down whatever start() had set up so far.
 */
#include "tests/support/fake_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/net/utils.h"
#include "tests/support/python_peer.h"

extern char** environ;

namespace zktest {

namespace {

// Bounds the wait for the READY line, so a fake that hangs while starting fails the test instead
// of stalling it.
constexpr int START_TIMEOUT_MS = 30000;
// Used twice: as the socket's send and receive timeout, and as the total time read_line gives a
// control reply.
constexpr int CONTROL_TIMEOUT_SEC = 30;

// Folds only A to Z, independent of the locale; any other byte, including those above 0x7F, must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads one line (without its newline) from `fd`, waiting at most `timeout_ms` in all.
bool read_line(int fd, std::string* line, int timeout_ms) {
    line->clear();
    // The end is fixed once, so retries after EINTR and lines arriving in pieces share one budget
    // instead of restarting it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        // The remainder is cut to whole milliseconds, so less than one counts as expired. This
        // also keeps a negative value from poll, which would take it as no limit.
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // On a socket, look first and take only up to the end of the line: a reply of megabytes
        // (a journal, a dump) is then read in large pieces. A pipe goes byte by byte.
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_PEEK);
        if (n < 0 && errno == ENOTSOCK) n = 1;
        else if (n < 0 && errno == EINTR) continue;
        else if (n <= 0) return false;
        else if (const char* nl = static_cast<const char*>(memchr(buf, '\n', size_t(n)))) n = nl - buf + 1;
        // Takes only what the look above allowed. With "ab\ncd" waiting, n becomes 3, "ab" is
        // returned and "cd" stays in the socket for the next call.
        n = read(fd, buf, size_t(n));
        if (n < 0 && errno == EINTR) continue;
        // End of input before a newline is a failure, but the part already read stays in *line,
        // where start() quotes it in its error.
        if (n <= 0) return false;
        if (buf[n - 1] == '\n') {
            line->append(buf, size_t(n) - 1);
            return true;
        }
        line->append(buf, size_t(n));
    }
}

}  // namespace

// Headers are searched in the order received, so the first of several repeated ones wins. An
// absent header and one with an empty value look the same here; has_header tells them apart.
std::string JournalEntry::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return v;
    }
    return {};
}

bool JournalEntry::has_header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequal(h.first, name)) return true;
    }
    return false;
}

// Packs three bytes into 24 bits and emits them as four 6-bit digits, with '=' for digits that
// have no input byte. For "M" (0x4D), v is 0x4D0000, the digits are 19 and 16, and the result is
// "TQ==". The casts to uint8_t keep bytes above 0x7F from being sign-extended into the upper bits.
std::string base64(std::string_view s) {
    static constexpr char ABC[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
        out.push_back(ABC[v >> 18]);
        out.push_back(ABC[(v >> 12) & 63]);
        out.push_back(i + 1 < s.size() ? ABC[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < s.size() ? ABC[v & 63] : '=');
    }
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a byte above 0x7F would be negative and fall
    // into the control character branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
    return out;
}

bool FakeStore::start(const FakeStoreOptions& options) {
    // Ends a fake from an earlier start(), so that its process and descriptors are not lost when
    // the members are overwritten.
    stop();
    std::string python = find_python();
    if (python.empty()) {
        error_ = "no python interpreter";
        return false;
    }
    std::string script = source_path("tests/fakes/zeb_fake_store.py");
    std::string parent = std::to_string(getpid());
    // The -I flag runs Python isolated from PYTHON* variables and the user's site directory, so
    // the tester's environment does not change the fake.
    std::vector<std::string> args = {python, "-I", script, "--watch-stdin", "--parent", parent};
    if (!options.suffix.empty()) args.insert(args.end(), {"--suffix", options.suffix});
    if (!options.cert.empty()) args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
    // These pointers refer to the strings in args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own input, it would not see end of file when this process closes its copy.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error_ = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive into
    // the fake.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here: while this process held out[1], a fake that died early
    // would give no end of file, and read_line would wait out its whole timeout.
    close(in[0]);
    close(out[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        error_ = "cannot start " + python + ": " + strerror(rc);
        return false;
    }
    // From here on stop() can release the child and the input pipe, so later failures call it
    // instead of closing by hand.
    pid_ = pid;
    stdin_fd_ = in[1];
    std::string line;
    bool ready = read_line(out[0], &line, START_TIMEOUT_MS);
    close(out[0]);
    unsigned data_port = 0, control_port = 0;
    // Both numbers are required: "READY 40001 40002" gives data port 40001 and control port 40002.
    // The error is set before stop(), which leaves error_ alone.
    if (!ready || sscanf(line.c_str(), "READY %u %u", &data_port, &control_port) != 2) {
        error_ = "the fake did not start: '" + line + "'";
        stop();
        return false;
    }
    port_ = uint16_t(data_port);
    control_port_ = uint16_t(control_port);

    control_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(control_port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The send timeout bounds the send in control(), which has no deadline of its own.
    timeval tv = {CONTROL_TIMEOUT_SEC, 0};
    setsockopt(control_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(control_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // A failed socket() is caught here too; the setsockopt calls before it merely fail on -1.
    if (control_fd_ < 0 || connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        error_ = "cannot reach the fake's control port";
        stop();
        return false;
    }
    return true;
}

// May be called at any time, also twice or before start(): each member is checked before use and
// reset afterwards.
void FakeStore::stop() {
    if (control_fd_ >= 0) close(control_fd_);
    control_fd_ = -1;
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
        // Closing its input ends the fake; a fake that hangs is killed after a grace period.
        int status;
        bool gone = false;
        // Up to 200 polls 10 ms apart, about two seconds. A successful waitpid also reaps the
        // child, so no zombie remains.
        for (int i = 0; i < 200 && !gone; i++) {
            gone = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    port_ = control_port_ = 0;
}

// `json` must contain no raw newline, since a newline ends the request. Replies are matched to
// requests only by order and nothing here locks the connection, so calls must not overlap.
std::string FakeStore::control(const std::string& json) {
    if (control_fd_ < 0) {
        error_ = "the fake is not running";
        return {};
    }
    std::string line = json + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the fake into an error return instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = send(control_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "control send failed";
            return {};
        }
        sent += size_t(n);
    }
    std::string reply;
    if (!read_line(control_fd_, &reply, CONTROL_TIMEOUT_SEC * 1000)) {
        error_ = "no control reply";
        return {};
    }
    return reply;
}

bool FakeStore::ok(const std::string& reply) {
    rapidjson::Document d;
    d.Parse(reply.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("ok")) {
        // An empty reply means control() has failed and already stored a more exact reason, which
        // must not be overwritten.
        if (!reply.empty()) error_ = "bad control reply: " + reply;
        return false;
    }
    if (!d["ok"].GetBool()) {
        error_ = d.HasMember("error") ? d["error"].GetString() : "refused";
        return false;
    }
    return true;
}

bool FakeStore::add_key(const std::string& id, const std::string& secret, const std::string& token) {
    return ok(control("{\"op\":\"add_key\",\"id\":" + json_quote(id) + ",\"secret\":" + json_quote(secret) +
                      ",\"token\":" + json_quote(token) + "}"));
}

bool FakeStore::set_region(const std::string& endpoint, const std::string& region) {
    return ok(control("{\"op\":\"set_region\",\"endpoint\":" + json_quote(endpoint) + ",\"region\":" +
                      json_quote(region) + "}"));
}

// `fields` is spliced in unquoted after a comma, so it must be at least one complete JSON member.
bool FakeStore::set_options(const std::string& fields) {
    return ok(control("{\"op\":\"set_options\"," + fields + "}"));
}

bool FakeStore::seed(const std::string& bucket, const std::string& key, std::string_view data, time_t mtime) {
    std::string b64;
    zelkor::net::base64_encode(data, b64);
    // The member is left out for 0, so the fake chooses the time itself.
    std::string stored = mtime != 0 ? ",\"mtime\":" + std::to_string(mtime) : "";
    return ok(control("{\"op\":\"seed\",\"bucket\":" + json_quote(bucket) + ",\"key\":" + json_quote(key) +
                      ",\"data\":\"" + b64 + "\"" + stored + "}"));
}

bool FakeStore::remove(const std::string& bucket, const std::string& key) {
    return ok(control("{\"op\":\"remove\",\"bucket\":" + json_quote(bucket) + ",\"key\":" + json_quote(key) + "}"));
}

// A missing object gives false without touching error_ or *data, so error_ may then still hold the
// text of an earlier failure.
bool FakeStore::dump(const std::string& bucket, const std::string& key, std::string* data) {
    std::string reply = control("{\"op\":\"dump\",\"bucket\":" + json_quote(bucket) + ",\"key\":" + json_quote(key) + "}");
    if (!ok(reply)) return false;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    if (!d["exists"].GetBool()) return false;
    std::string b64 = d["data"].GetString();
    data->clear();
    // An empty string stands for an existing but empty object: the result is true with *data
    // cleared, and the decoder is not called.
    return b64.empty() || zelkor::net::base64_decode(b64, *data);
}

// `fields` is spliced in as in set_options. The returned index is the number that
// JournalEntry::fault carries for requests the rule was applied to.
int FakeStore::add_fault(const std::string& fields) {
    std::string reply = control("{\"op\":\"add_fault\"," + fields + "}");
    if (!ok(reply)) return -1;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    return d["index"].GetInt();
}

bool FakeStore::clear_faults() { return ok(control("{\"op\":\"clear_faults\"}")); }
bool FakeStore::clear_journal() { return ok(control("{\"op\":\"clear_journal\"}")); }

bool FakeStore::set_delete_error(const std::string& bucket, const std::string& key, const std::string& code) {
    return ok(control("{\"op\":\"set_delete_error\",\"bucket\":" + json_quote(bucket) + ",\"key\":" + json_quote(key) +
                      ",\"code\":" + json_quote(code) + "}"));
}

// An empty result means either no requests or a failed call.
std::vector<JournalEntry> FakeStore::journal() {
    std::vector<JournalEntry> out;
    std::string reply = control("{\"op\":\"journal\"}");
    if (!ok(reply)) return out;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    for (const auto& e : d["entries"].GetArray()) {
        JournalEntry j;
        j.seq = e["seq"].GetInt64();
        j.time = e["time"].GetDouble();
        j.method = e["method"].GetString();
        j.host = e["host"].GetString();
        j.target = e["target"].GetString();
        j.peer = e["peer"].GetString();
        j.body_sha256 = e["body_sha256"].GetString();
        j.body_len = e["body_len"].GetInt64();
        // body_kept stays false when the fake sent no body, which separates that case from a kept
        // body of zero bytes.
        if (e.HasMember("body") && e["body"].IsString()) {
            std::string b64 = e["body"].GetString();
            j.body_kept = b64.empty() || zelkor::net::base64_decode(b64, j.body);
        }
        j.conn = e["conn"].GetInt64();
        // A status or fault that is not an integer becomes -1.
        j.status = e["status"].IsInt() ? e["status"].GetInt() : -1;
        j.fault = e["fault"].IsInt() ? e["fault"].GetInt() : -1;
        for (const auto& h : e["headers"].GetArray()) {
            j.headers.emplace_back(h[0].GetString(), h[1].GetString());
        }
        out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> FakeStore::keys(const std::string& bucket) {
    std::vector<std::string> out;
    std::string reply = control("{\"op\":\"keys\",\"bucket\":" + json_quote(bucket) + "}");
    if (!ok(reply)) return out;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    // Built with the explicit length, so a key containing a NUL byte is not cut short.
    for (const auto& k : d["keys"].GetArray()) out.emplace_back(k.GetString(), k.GetStringLength());
    return out;
}

// Counts the listed uploads; -1 keeps a failed call distinct from none open.
int FakeStore::open_uploads() {
    std::string reply = control("{\"op\":\"uploads\"}");
    if (!ok(reply)) return -1;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    return int(d["uploads"].GetArray().Size());
}

}  // namespace zktest
