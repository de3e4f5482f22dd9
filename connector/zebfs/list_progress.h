#pragma once

// A listing's progress over its pages. A service that repeats a continuation token, cycles
// between tokens, hands out fresh tokens for the same keys or ignores start-after would otherwise
// keep a listing going for ever, delivering the same objects again and again. Keys come in byte
// order, so every page must start after the last key delivered (or after start-after), and a
// token must never come back. A page that breaks either rule fails the listing: -1, errno EIO and
// one ERROR line.
//
// One object per listing, used by the one coroutine that runs it.

#include <string>
#include <string_view>
#include <unordered_set>

#include "connector/zebfs/zebfs.h"

namespace FileSystem {

class ListProgress {
public:
    // A listing that starts after `start_after` (empty: at the beginning).
    explicit ListProgress(std::string_view start_after = {}) : last_(start_after) {}
    ListProgress(const ListProgress&) = delete;
    ListProgress& operator=(const ListProgress&) = delete;

    // Starts over after `start_after`, forgetting the tokens seen (another range of keys).
    void restart(std::string_view start_after);

    // `cb` behind the progress check, for the pages of a listing without a delimiter: a key
    // reaches `cb` only when it comes after every key before it. Valid while this object is.
    ListObjectsCallback wrap(ListObjectsCallback cb) {
        inner_ = cb;
        return ListObjectsCallback(this, &ListProgress::checked_entry);
    }

    // A page with a delimiter, whose keys and common prefixes ascend each on their own: its
    // smallest and greatest entries. 0, or -1 (EIO) when it does not start after the last entry.
    int page(std::string_view first, std::string_view last);

    // After a page that succeeded, its next token ("" after the last page). 0, or -1 (EIO) when
    // the token came before.
    int next_token(std::string_view token);

private:
    static int checked_entry(void* self, std::string_view key, size_t size, time_t mtime, bool dir);
    int advance(std::string_view key);

    ListObjectsCallback inner_;
    std::string last_;                         // the greatest key delivered, or start-after
    std::unordered_set<std::string> tokens_;   // every token handed out so far
};

}  // namespace FileSystem
