#pragma once

// A listing's progress over its pages. A service that repeats a continuation token, cycles
// between tokens, hands out fresh tokens for the same keys, answers empty pages under fresh
// tokens or ignores start-after would otherwise keep a listing going for ever. Keys come in byte
// order, so every page must start after the last key delivered (or after start-after), a token
// must differ from the one before it, and a page that carries a token must deliver something. A
// page that breaks a rule fails the listing: -1, errno EIO and one ERROR line.
//
// What it keeps is bounded whatever the service sends: the last key and the last token, never the
// tokens of the whole listing. A loop of tokens cannot get past the rules without pages that
// deliver keys, and those must advance.
//
// One object per listing, used by the one coroutine that runs it.

#include <string>
#include <string_view>

#include "connector/zebfs/zebfs.h"

namespace FileSystem {

class ListProgress {
public:
    // A listing that starts after `start_after` (empty: at the beginning).
    // Empty pages under a token taken in a row before the listing fails. The protocol has no
    // such page; a few pass all the same, for a store that ends a page whose scan budget ran out
    // on deleted entries without any, while one that keeps sending them costs four requests.
    static constexpr int EMPTY_PAGES_TOLERATED = 3;

    explicit ListProgress(std::string_view start_after = {}) : last_(start_after) {}
    ListProgress(const ListProgress&) = delete;
    ListProgress& operator=(const ListProgress&) = delete;

    // Starts over after `start_after`, forgetting the tokens and empty pages seen (another range
    // of keys).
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
    // the token is the one before it, or when the page delivered nothing under a token after
    // EMPTY_PAGES_TOLERATED such pages in a row.
    int next_token(std::string_view token);

private:
    static int checked_entry(void* self, std::string_view key, size_t size, time_t mtime, bool dir);
    int advance(std::string_view key);

    ListObjectsCallback inner_;
    std::string last_;       // the greatest key delivered, or start-after
    std::string token_;      // the token of the page before
    bool delivered_ = false; // the page under way delivered an entry
    int empty_run_ = 0;      // pages in a row that delivered nothing under a token
};

}  // namespace FileSystem
