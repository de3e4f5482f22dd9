#include "runtime/net/http/framing.h"

#include <algorithm>
#include <vector>

#include "runtime/common/estring.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/http/headers.h"

namespace zelkor::net::http {

namespace {

// Calls `item` for each item of the comma-separated lists in every field line named `name`,
// without its surrounding whitespace; an empty item counts in *empty and is not passed on.
// Stops when `item` returns false.
template <typename F>
void for_each_item(const HeaderStore& h, ExtStringView name, int* empty, F&& item) {
    auto each = [&](ExtStringView rest) {
        for (;;) {
            size_t comma = rest.find(',');
            ExtStringView one = trim_ows(rest.substr(0, comma));
            if (one.empty()) ++*empty;
            else if (!item(one)) return false;
            if (comma == ExtStringView::npos) return true;
            rest.remove_prefix(comma + 1);
        }
    };
    auto [first, past] = h.equal_range(name);
    auto second = first;
    if (first != past && ++second == past) {
        each(first.value());
        return;
    }
    // A list split over several lines is one list in the order of the lines ("gzip" then
    // "chunked" is chunked last); the index keeps equal names in no particular order, their
    // text does.
    std::vector<ExtStringView> lines;
    for (auto it = first; it != past; ++it) lines.push_back(it.value());
    std::sort(lines.begin(), lines.end(), [](ExtStringView a, ExtStringView b) { return a.data() < b.data(); });
    for (ExtStringView line : lines) {
        if (!each(line)) return;
    }
}

BodyFraming invalid(const char* why) {
    BodyFraming f;
    f.kind = BodyFraming::INVALID;
    f.fault = why;
    return f;
}

}  // namespace

BodyFraming read_body_framing(const HeaderStore& headers, bool response) {
    BodyFraming f;
    bool has_te = headers.find("Transfer-Encoding") != headers.end();
    bool has_cl = headers.find("Content-Length") != headers.end();
    if (has_te) {
        int chunked = 0, items = 0, empty = 0;
        bool last_chunked = false, other = false, malformed = false;
        // Empty items are allowed in a list (", chunked") and stand for nothing.
        for_each_item(headers, "Transfer-Encoding", &empty, [&](ExtStringView coding) {
            // A coding is a name, maybe with parameters after ';'; chunked takes none.
            size_t semi = coding.find(';');
            ExtStringView name = trim_ows(coding.substr(0, semi));
            if (!is_token(name)) {
                malformed = true;
                return false;
            }
            items++;
            last_chunked = ascii_casecmp(name, "chunked") == 0;
            if (last_chunked) {
                if (semi != ExtStringView::npos) {
                    malformed = true;
                    return false;
                }
                chunked++;
            } else {
                other = true;
            }
            return true;
        });
        if (malformed) return invalid("Transfer-Encoding item that is no coding");
        if (items == 0) return invalid("Transfer-Encoding without a coding");
        if (chunked > 1) return invalid("chunked applied more than once");
        if (!last_chunked) return invalid("chunked is not the final transfer coding");
        f.kind = BodyFraming::CHUNKED;
        f.other_codings = other;
        f.with_length = has_cl;
        return f;
    }
    if (has_cl) {
        int values = 0;
        if (read_content_length(headers, &f.length, &values) < 0) {
            return invalid("Content-Length that is not one decimal number");
        }
        f.kind = BodyFraming::LENGTH;
        f.repeated_length = values > 1;
        return f;
    }
    f.kind = response ? BodyFraming::UNTIL_CLOSE : BodyFraming::LENGTH;
    return f;
}

int read_content_length(const HeaderStore& headers, uint64_t* out, int* count) {
    if (headers.find("Content-Length") == headers.end()) return 1;
    int values = 0, empty = 0;
    bool bad = false;
    uint64_t length = 0;
    for_each_item(headers, "Content-Length", &empty, [&](ExtStringView v) {
        uint64_t n = 0;
        bad = !parse_decimal(v, &n) || (values > 0 && n != length);
        if (bad) return false;
        length = n;
        values++;
        return true;
    });
    // An empty value or item ("", "5,") is no number either.
    if (bad || empty > 0) return -1;
    *out = length;
    if (count) *count = values;
    return 0;
}

}  // namespace zelkor::net::http
