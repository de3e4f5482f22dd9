#pragma once

// Text that came from a peer (an error body, a key, a request id) for a log line:
//   LOG_ERROR("zeb server error, body: ", zelkor::PEER{body});
// Its control bytes, DEL and "\" are written as \xNN, so that the peer can neither forge a line
// nor break one. Unlike a plain piece, as much of it as fits the line is written: peer text is
// often long, and its beginning is what tells.

#include <string_view>

#include "runtime/common/ylog.h"

namespace zelkor {

struct PEER {
    std::string_view text;
};

namespace log_detail {

// Found by argument-dependent lookup from the logging templates.
inline void put(Ctx& c, PEER p) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char ch : p.text) {
        if (ch >= 0x20 && ch != 0x7F && ch != '\\') {
            if (c.buf.remaining() < 1) return;
            c.buf.append(char(ch));
            continue;
        }
        if (c.buf.remaining() < 4) return;
        const char esc[4] = {'\\', 'x', HEX[ch >> 4], HEX[ch & 15]};
        c.buf.append(esc, 4);
    }
}

}  // namespace log_detail
}  // namespace zelkor
