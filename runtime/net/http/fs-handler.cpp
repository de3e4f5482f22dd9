/*
 * Serves files of a file system object over GET and HEAD, answering with the whole file or one
 * byte range of it. A request is cut down to a path, checked, opened and measured, and then the
 * status line and headers are set before body bytes are streamed. Refusals are complete answers
 * with an empty body, so they return 0 like a success; -1 is left for a seek or a write that fails
 * after the headers were set. The handler keeps no state between requests except the file system
 * pointer.
 */
#include "runtime/net/http/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/net/http/server-support.h"

namespace zelkor::net::http {

namespace {

constexpr int IOCTL_HTTP_QUERY = 3842;

// Whether `path` names something inside the tree: rooted, no ".." segment, no NUL or control
// bytes (which would cut the name short or smuggle bytes into logs).
bool safe_path(ExtStringView path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    // Whole segments are compared, so "/a/../b" is refused while "/a..b" passes.
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == ExtStringView::npos) j = path.size();
        if (path.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

class FsHandler final : public HTTPHandler {
public:
    explicit FsHandler(fs::IFileSystem* fs) : fs_(fs) {}

    int handle_request(Request& req, Response& resp, ExtStringView pattern) override {
        LOG_DEBUG("enter fs handler");
        int rc = serve(req, resp, pattern);
        LOG_DEBUG("leave fs handler");
        return rc;
    }

private:
    int serve(Request& req, Response& resp, ExtStringView pattern) {
        if (req.verb != VERB_GET && req.verb != VERB_HEAD) {
            // A file tree served read-only: nothing else may reach the file system through it.
            answer_empty(resp, 405);
            resp.headers.insert("Allow", "GET, HEAD");
            LOG_ERROR("method not allowed on files ", verb_string(req.verb));
            return 0;
        }
        ExtStringView target = req.target();
        size_t q = target.find('?');
        ExtStringView path = q == ExtStringView::npos ? target : target.substr(0, q);
        ExtStringView query = q == ExtStringView::npos ? ExtStringView() : target.substr(q + 1);
        // All of the pattern but its final character is cut: with "/static/", "/static/a.css"
        // becomes "/a.css", which keeps the leading slash that safe_path requires. The min stops
        // the cut at the end of a shorter path, which is then empty and gets a 400.
        if (!pattern.empty()) path.remove_prefix(std::min(path.size(), pattern.size() - 1));
        LOG_DEBUG(path);
        if (!safe_path(path)) {
            answer_empty(resp, 400);
            LOG_ERROR("refused path ", path.size(), " bytes");
            return 0;
        }
        // A view need not end in NUL, and open takes a C string.
        std::string name(path);
        // A symbolic link as the last component is not followed: a link placed in the tree must
        // not serve what it points at outside it.
        std::unique_ptr<fs::IFile> file(fs_->open(name.c_str(), O_RDONLY | O_NOFOLLOW));
        if (!file) {
            answer_empty(resp, 404);
            LOG_ERROR("open file ", path, " failed ", ERRNO());
            return 0;
        }
        if (!query.empty()) {
            std::string qs(query);
            file->ioctl(IOCTL_HTTP_QUERY, qs.c_str());
        }
        struct stat st;
        if (file->fstat(&st) < 0) {
            answer_empty(resp, 404);
            LOG_ERROR("stat file ", path, " failed ", ERRNO());
            return 0;
        }
        // Without a Range header, range() gives (0, -1), which leaves start and last spanning the
        // whole file.
        int64_t size = st.st_size;
        int64_t start = 0, last = size - 1;
        if (size > 0) {
            auto range = req.headers.range();
            if (range.first == -1) {
                // A suffix longer than the file asks for all of it.
                start = std::max<int64_t>(0, size - range.second);
            } else {
                start = range.first;
                if (range.second >= 0) last = std::min(size - 1, range.second);
            }
            // For a 100-byte file, "bytes=100-" gives start 100 and last 99, and "bytes=-0" gives
            // the same pair, so both end here.
            if (last < start) {
                answer_empty(resp, 416);
                LOG_ERROR("invalid request range ", range.first, '-', range.second);
                return 0;
            }
        }
        uint64_t length = size > 0 ? uint64_t(last - start + 1) : 0;
        // A range that covers the whole file, such as "bytes=0-", is answered with 200, and so is
        // an empty file, whose Range header is not read.
        if (int64_t(length) == size) {
            resp.set_status_line(200);
        } else {
            resp.set_status_line(206);
            char cr[64];
            int n = snprintf(cr, sizeof(cr), "bytes %lu-%lu/%ld", uint64_t(start), uint64_t(last), size);
            if (n > 0 && n < int(sizeof(cr))) resp.headers.insert("Content-Range", ExtStringView(cr, size_t(n)));
        }
        char cl[24];
        int n = snprintf(cl, sizeof(cl), "%lu", length);
        resp.headers.insert("Content-Length", ExtStringView(cl, size_t(n)));
        // HEAD leaves only now, so it carries the same status and length headers as GET.
        if (req.verb == VERB_HEAD || length == 0) return 0;
        if (file->lseek(start, SEEK_SET) < 0) LOG_ERRNO_RETURN(-1, "seek failed ", ERRNO());
        ssize_t w = resp.write_stream(file.get(), length);
        return w < 0 ? -1 : 0;
    }

    fs::IFileSystem* fs_;  // borrowed
};

}  // namespace

// The caller owns the returned handler and must keep `fs` alive as long as it is in use.
HTTPHandler* new_fs_handler(fs::IFileSystem* fs) { return new FsHandler(fs); }

}  // namespace zelkor::net::http
