/*
 * Keeps one circular doubly linked list of reset handles per OS thread, which construction
 * extends, destruction shrinks and a reset pass walks once from the head.
 */
#include "runtime/io/reset_handle.h"

#include "runtime/common/ylog.h"

namespace zelkor {

namespace {
thread_local ResetHandle* t_reset_list = nullptr;  // circular; null when empty
}

ResetHandle::ResetHandle() : list_(&t_reset_list) {
    LOG_DEBUG("push ", "[this=", static_cast<const void*>(this), "]");
    ResetHandle* head = *list_;
    if (!head) {
        prev_ = next_ = this;
        *list_ = this;
    } else {
        // The head's prev_ is the tail: adding C to A, B links B to C and C to A, and the head
        // stays A.
        next_ = head;
        prev_ = head->prev_;
        head->prev_->next_ = this;
        head->prev_ = this;
    }
}

ResetHandle::~ResetHandle() {
    LOG_DEBUG("erase ", "[this=", static_cast<const void*>(this), "]");
    if (next_ == this) {
        *list_ = nullptr;
    } else {
        prev_->next_ = next_;
        next_->prev_ = prev_;
        // Removing the oldest handle makes the next oldest the head, so construction order
        // survives.
        if (*list_ == this) *list_ = next_;
    }
}

void reset_all_handle() {
    ResetHandle* head = t_reset_list;
    if (!head) return;
    LOG_INFO("reset all handle called");
    // The successor is taken before reset(), which may replace its own handle.
    ResetHandle* h = head;
    do {
        ResetHandle* next = h->next_;
        LOG_DEBUG("reset ", "[handler=", static_cast<const void*>(h), "]");
        h->reset();
        h = next;
    } while (h != head && t_reset_list);
}

}  // namespace zelkor
