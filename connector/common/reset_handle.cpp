/*
 * Links live handles into a ring through their own fields, so adding or removing one needs no
 * search. Construction and destruction keep g_first current; both walks start there and stop on
 * coming round to it.
 */
#include "connector/common/reset_handle.h"

#include <pthread.h>
#include <unistd.h>

#include "runtime/common/ylog.h"

using zelkor::NAMED;

bool reset_all_handle_registered = false;

namespace {

ResetHandle* g_first = nullptr;  // the oldest handle; null when the list is empty

// The two fields that end every line of this list.
NAMED pid_field() { return NAMED{"getpid()", uint64_t(getpid())}; }
NAMED tid_field() { return NAMED{"tid", uint64_t(pthread_self())}; }

constexpr int PRINT_LIMIT = 20;

}  // namespace

ResetHandle::ResetHandle() : prev_(this), next_(this) {
    LOG_DEBUG("push ", "[this=", static_cast<const void*>(this), "]", pid_field(), tid_field());
    if (!g_first) {
        g_first = this;
        return;
    }
    // Just before the oldest handle is the end of the construction order.
    next_ = g_first;
    // The oldest handle's prev_ is the newest: with only A in the ring, adding B gives A, B, A.
    prev_ = g_first->prev_;
    prev_->next_ = this;
    g_first->prev_ = this;
}

ResetHandle::~ResetHandle() {
    LOG_DEBUG("erase ", "[this=", static_cast<const void*>(this), "]", pid_field(), tid_field());
    // Decided before next_ is overwritten below: a sole handle points to itself, and its removal
    // empties the list.
    if (g_first == this) g_first = next_ == this ? nullptr : next_;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
}

void reset_all_handle() {
    ResetHandle* first = g_first;
    if (!first) return;
    LOG_INFO("reset all handle called", pid_field(), tid_field());
    ResetHandle* h = first;
    do {
        LOG_INFO("reset ", "[handler=", static_cast<const void*>(h), "]", pid_field(), tid_field());
        h->reset();
        // Read after reset(), which therefore must not destroy its own handle; a handle it makes
        // joins the end and is reset in this walk too.
        h = h->next_;
    } while (h && h != first);
    LOG_INFO("reset all handle done ", pid_field(), tid_field());
}

void print_all_handle() {
    ResetHandle* first = g_first;
    if (!first) return;
    ResetHandle* h = first;
    for (int n = 0;; n++) {
        if (!zelkor::main_log_channel.enabled(zelkor::LOG_LEVEL_INFO)) return;
        LOG_INFO("print ", "[handler=", static_cast<const void*>(h), "]", pid_field(), NAMED{"cnt", uint64_t(n)});
        h = h->next_;
        // Tested after printing, with n from 0, so a limit of 20 gives 21 lines.
        if (n == PRINT_LIMIT || !h || h == first) return;
    }
}
