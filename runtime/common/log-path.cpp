#include "runtime/common/log-path.h"

namespace zelkor {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// The escape of one byte that needs one; returns its length.
size_t escape_byte(unsigned char c, char out[4]) {
    static const char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
        case '\n': out[1] = 'n'; return 2;
        case '\r': out[1] = 'r'; return 2;
        case '\t': out[1] = 't'; return 2;
        case '\\': out[1] = '\\'; return 2;
        default:
            out[1] = 'x';
            out[2] = hex[c >> 4];
            out[3] = hex[c & 0xf];
            return 4;
    }
}

// Calls sink(piece) for each run of plain bytes and each escape, in order.
template <typename Sink>
void for_each_piece(std::string_view s, Sink&& sink) {
    size_t run = 0;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) continue;
        if (i > run) sink(s.substr(run, i - run));
        char esc[4];
        sink(std::string_view(esc, escape_byte(c, esc)));
        run = i + 1;
    }
    if (run < s.size()) sink(s.substr(run));
}

}  // namespace

std::string escape_logged_path(std::string_view path) {
    std::string out;
    for_each_piece(path, [&](std::string_view piece) { out.append(piece); });
    return out;
}

void log_detail::put(Ctx& c, const LoggedPath& p) {
    if (p.null) {
        c.buf.append("(null)", 6);
        return;
    }
    size_t n = 0;
    for_each_piece(p.text, [&](std::string_view piece) { n += piece.size(); });
    // Whole or not at all, as the buffer takes any other string: a path cut short would name
    // another file.
    if (n == 0 || n > c.buf.remaining()) return;
    for_each_piece(p.text, [&](std::string_view piece) { c.buf.append(piece.data(), piece.size()); });
}

}  // namespace zelkor
