#include <emmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/doc_node.h"
#include "runtime/dom/ini_node.h"
#include "runtime/dom/json_node.h"
#include "runtime/dom/xml_node.h"
#include "runtime/dom/yaml_node.h"

namespace zelkor::SimpleDOM {

namespace {

constexpr uint32_t REFCNT_ONE = 1u << 16;
constexpr uint32_t REFCNT_PINNED = 0xffffu;

uint32_t key_length_of(uint32_t word) { return (word >> 8) & 0xfff; }
uint32_t value_gap_of(uint32_t word) { return word >> 20; }
size_t node_size_of(uint32_t root_word) { return (root_word >> 8) & 0xff; }

// Keys compare as unsigned bytes over the shorter length, a prefix first. Keys here are mostly
// short element names, for which a byte loop beats a call to memcmp.
inline int compare_keys(const char* a, size_t na, const char* b, size_t nb) {
    size_t n = std::min(na, nb);
    if (n > 16) {
        int c = memcmp(a, b, n);
        if (c != 0) return c;
    } else {
        for (size_t i = 0; i < n; i++) {
            if (a[i] != b[i]) return int(uint8_t(a[i])) - int(uint8_t(b[i]));
        }
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

inline bool equal_keys(const char* a, size_t na, const char* b, size_t nb) {
    return na == nb && compare_keys(a, na, b, nb) == 0;
}

// The first 8 bytes of a key as one big-endian number, zero-padded.
inline uint64_t key_head(const char* p, size_t len) {
    if (len >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    uint64_t head = 0;
    for (size_t i = 0; i < len; i++) head |= uint64_t(uint8_t(p[i])) << (56 - 8 * i);
    return head;
}

using Builder = NodeImpl* (*)(char* text, size_t size, int flags);

// Indexed by document type.
constexpr Builder BUILDERS[4] = {parse_json, parse_xml, parse_yaml, parse_ini};

void free_on_fail(char* text, int flags) {
    if (text != nullptr && (flags & DOC_FREE_ON_FAIL)) {
        ErrnoSaver keep;
        free(text);
    }
}

}  // namespace

std::string_view NodeImpl::key() const {
    uint32_t w = word();
    if (w & FLAG_ROOT) return {};
    return {root_->text_ + key_offset_, key_length_of(w)};
}

std::string_view NodeImpl::value() const {
    uint32_t w = word();
    if (w & FLAG_ROOT) return {};
    return {root_->text_ + key_offset_ + key_length_of(w) + value_gap_of(w), value_length_};
}

void NodeAccess::init_root(NodeImpl& n, char* text, uint32_t node_size) {
    n.text_ = text;
    n.word_ = NodeImpl::FLAG_ROOT | NodeImpl::FLAG_LAST_CHILD | (node_size << 8);
    n.key_offset_ = 0;
    n.value_length_ = 0;
}

void NodeAccess::set_owns_text(NodeImpl& n) { n.word_ |= NodeImpl::FLAG_OWNS_TEXT; }

bool NodeAccess::init_record(NodeImpl& n, const NodeImpl* root, std::string_view key, std::string_view value) {
    const char* text = root->text_;
    n.root_ = root;
    n.word_ = 0;
    n.key_offset_ = 0;
    n.value_length_ = 0;
    if (key.size() > MAX_KEY_LENGTH) {
        LOG_ERROR("key too long for a document node", NAMED{"length", key.size()}, NAMED{"offset", uint64_t(key.data() - text)});
        set_errno(EINVAL);
        return false;
    }
    if (key.empty()) {
        if (!value.empty()) n.key_offset_ = uint32_t(value.data() - text);
    } else {
        n.key_offset_ = uint32_t(key.data() - text);
        if (!value.empty()) {
            const char* key_end = key.data() + key.size();
            if (value.data() < key_end || size_t(value.data() - key_end) > MAX_VALUE_GAP) {
                LOG_ERROR("value too far from its key for a document node",
                          NAMED{"offset", uint64_t(key.data() - text)}, "[gap=", int64_t(value.data() - key_end), ']');
                set_errno(EINVAL);
                return false;
            }
            n.word_ = uint32_t(value.data() - key_end) << 20;
        }
    }
    n.word_ |= uint32_t(key.size()) << 8;
    n.value_length_ = uint32_t(value.size());
    return true;
}

void NodeAccess::init_detached(NodeImpl& n, const NodeImpl* root) {
    n.root_ = root;
    // Not in any children array: a same-key walk that reaches it must stop, not step past it.
    n.word_ = NodeImpl::FLAG_LAST_CHILD | NodeImpl::FLAG_LAST_OF_KEY;
    n.key_offset_ = 0;
    n.value_length_ = 0;
}

uint32_t* NodeAccess::build_key_index(NodeImpl* first, size_t stride, uint32_t count) {
    const char* text = first->root()->text_;
    auto rec = [&](uint32_t i) { return reinterpret_cast<NodeImpl*>(reinterpret_cast<char*>(first) + i * stride); };

    // Children that follow each other with one key (the Contents of a listing page) form one
    // run, and only runs are sorted: a run is a range of consecutive indexes, so runs of one key
    // ordered by their first index are that key's children in index order. Each run keeps a copy
    // of its key with the first 8 bytes as one number, so that most comparisons are one integer
    // compare off the records' cache lines. Most parents have few children: their runs stay on
    // the stack.
    struct Run {
        uint64_t head;
        const char* p;
        uint32_t len;
        uint32_t start;
        uint32_t n;
    };
    // Equal heads mean equal first min(len, 8) bytes: past 8 the bytes decide, else the length.
    auto same_key = [](const Run& a, const Run& b) {
        return a.head == b.head && a.len == b.len && (a.len <= 8 || memcmp(a.p + 8, b.p + 8, a.len - 8) == 0);
    };
    // Equal keys by ascending index: a strict total order, so the result is the same whatever
    // the sort does.
    auto compare_child_keys = [](const Run& a, const Run& b) {
        if (a.head != b.head) return a.head < b.head;
        if (a.len > 8 && b.len > 8) {
            int c = compare_keys(a.p + 8, a.len - 8, b.p + 8, b.len - 8);
            if (c != 0) return c < 0;
        } else if (a.len != b.len) {
            return a.len < b.len;
        }
        return a.start < b.start;
    };

    constexpr uint32_t ON_STACK = 32;
    Run stack_runs[ON_STACK];
    std::unique_ptr<Run[]> heap_runs;
    Run* runs = stack_runs;
    uint32_t nruns = 0;
    for (uint32_t i = 0; i < count; i++) {
        const NodeImpl* r = rec(i);
        uint32_t len = key_length_of(r->word_);
        const char* p = text + r->key_offset_;
        uint64_t head = key_head(p, len);
        if (nruns > 0) {
            Run& last = runs[nruns - 1];
            if (last.head == head && last.len == len && (len <= 8 || memcmp(last.p + 8, p + 8, len - 8) == 0)) {
                last.n++;
                continue;
            }
        }
        if (nruns == ON_STACK) {
            heap_runs.reset(new Run[count]);
            std::copy(stack_runs, stack_runs + nruns, heap_runs.get());
            runs = heap_runs.get();
        }
        Run& run = runs[nruns++];
        run.head = head;
        run.p = p;
        run.len = len;
        run.start = i;
        run.n = 1;
    }
    std::sort(runs, runs + nruns, compare_child_keys);

    uint32_t* index = new uint32_t[count];
    uint32_t* out = index;
    for (uint32_t k = 0; k < nruns; k++) {
        for (uint32_t i = runs[k].start; i < runs[k].start + runs[k].n; i++) *out++ = i;
        if (k + 1 == nruns || !same_key(runs[k], runs[k + 1]))
            rec(runs[k].start + runs[k].n - 1)->word_ |= NodeImpl::FLAG_LAST_OF_KEY;
    }
    return index;
}

uint32_t NodeAccess::find_child_key(const NodeImpl* first, size_t stride, const uint32_t* index, uint32_t count,
                                    std::string_view key) {
    const char* text = first->root()->text_;
    auto rec = [&](uint32_t i) {
        return reinterpret_cast<const NodeImpl*>(reinterpret_cast<const char*>(first) + size_t(i) * stride);
    };
    uint32_t lo = 0, n = count;
    while (n > 0) {
        uint32_t half = n / 2;
        const NodeImpl* r = rec(index[lo + half]);
        if (compare_keys(text + r->key_offset_, key_length_of(r->word_), key.data(), key.size()) < 0) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    if (lo == count || index[lo] >= count) return count;
    const NodeImpl* r = rec(index[lo]);
    uint32_t len = key_length_of(r->word_);
    if (!equal_keys(text + r->key_offset_, len, key.data(), key.size())) return count;
    return index[lo];
}

void warn_children_dropped(size_t count) {
    LOG_WARN("too many children for one document node, keeping the first 65535", NAMED{"count", count});
}

bool fix_trail(size_t size, char* text, char header, char trailer) {
    size_t end = size;
    while (end > 0 && text[end - 1] != trailer) end--;
    if (end == 0) LOG_ERROR_RETURN(EINVAL, false, "no trailer found");
    for (size_t i = end; i < size; i++) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            LOG_ERROR_RETURN(EINVAL, false, "illegal character after trailer");
    }

    // Every byte of a reply passes here, so 64 are tested at a time; a block holding a NUL is
    // redone byte by byte, so that the first fault in text order is the one reported.
    size_t depth = 0;
    auto scalar = [&](size_t from, size_t to) -> const char* {
        for (size_t i = from; i < to; i++) {
            char c = text[i];
            if (c == '\0') return "unexpected '\\\\0'";
            if (c == header) {
                depth++;
            } else if (c == trailer) {
                if (depth == 0) return "unbalanced header/trailer";
                depth--;
            }
        }
        return nullptr;
    };
    const __m128i vh = _mm_set1_epi8(header), vt = _mm_set1_epi8(trailer), vz = _mm_setzero_si128();
    auto masks = [&](size_t at, uint64_t& h, uint64_t& t, uint64_t& z) {
        h = t = z = 0;
        for (int k = 0; k < 4; k++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + 16 * k));
            h |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vh)))) << (16 * k);
            t |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vt)))) << (16 * k);
            z |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vz)))) << (16 * k);
        }
    };
    size_t i = 0;
    const char* fault = nullptr;
    for (; i + 64 <= end && fault == nullptr; i += 64) {
        uint64_t h, t, z;
        masks(i, h, t, z);
        if (z != 0) {
            fault = scalar(i, i + 64);
            continue;
        }
        uint64_t m = h | t;
        if (m == 0) continue;
        if (depth <= 1) {
            // Markup mostly alternates header, trailer, header...: then the headers hold the
            // odd-numbered bits of m (from depth 0) or the even-numbered ones (from depth 1), and
            // an odd count of them flips the depth. Bit k of the prefix XOR is the parity of the
            // bits of m up to k.
            uint64_t px = m;
            for (int sh = 1; sh < 64; sh <<= 1) px ^= px << sh;
            uint64_t odd = m & px, even = m & ~px;
            if (depth == 0 ? (h == odd && t == even) : (t == odd && h == even)) {
                depth ^= px >> 63;
                continue;
            }
        }
        for (; m != 0; m &= m - 1) {
            uint64_t bit = m & (~m + 1);
            if (h & bit) {
                depth++;
            } else if (depth == 0) {
                fault = "unbalanced header/trailer";
                break;
            } else {
                depth--;
            }
        }
    }
    if (fault == nullptr) fault = scalar(i, end);
    if (fault == nullptr && depth != 0) fault = "unbalanced header/trailer";
    if (fault != nullptr) LOG_ERROR_RETURN(EINVAL, false, fault);
    text[end - 1] = '\0';
    return true;
}

int SameKeyIterator::next() {
    if (node_ == nullptr) return -1;
    uint32_t w = node_->word();
    if (w & NodeImpl::FLAG_LAST_OF_KEY) return -1;
    if (w & NodeImpl::FLAG_LAST_CHILD) {
        node_ = nullptr;
        return -1;
    }
    size_t stride = node_size_of(node_->root()->word());
    const char* key = text_ + node_->key_offset_;
    uint32_t len = key_length_of(w);
    const char* p = reinterpret_cast<const char*>(node_);
    for (;;) {
        p += stride;
        const NodeImpl* n = reinterpret_cast<const NodeImpl*>(p);
        uint32_t nw = n->word();
        if (equal_keys(text_ + n->key_offset_, key_length_of(nw), key, len)) {
            node_ = n;
            return 0;
        }
        if (nw & NodeImpl::FLAG_LAST_CHILD) {
            node_ = nullptr;
            return -1;
        }
    }
}

Node::Node(const NodeImpl* node) : node_(node) {
    if (node == nullptr) return;
    uint32_t* word = &node->root()->word_;
    uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    // A new handle is made from a live one (or by parse), so the tree cannot go away meanwhile:
    // the increment needs no ordering.
    do {
        if ((w >> 16) == REFCNT_PINNED) return;
    } while (!__atomic_compare_exchange_n(word, &w, w + REFCNT_ONE, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if ((w >> 16) + 1 == REFCNT_PINNED)
        LOG_ERROR("65535 live handles to one document: it is pinned and will not be freed");
}

Node::~Node() {
    if (node_ == nullptr) return;
    const NodeImpl* root = node_->root();
    uint32_t* word = &root->word_;
    uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    do {
        if ((w >> 16) == REFCNT_PINNED) return;
    } while (!__atomic_compare_exchange_n(word, &w, w - REFCNT_ONE, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // The last handle deletes: acquire pairs with the release of every earlier drop, so all reads
    // through other handles happen before the tree is freed.
    if ((w >> 16) == 1) delete root;
}

SameKeyIterator Node::children_with_key(std::string_view key) const {
    if (node_ == nullptr) return {};
    return SameKeyIterator(node_->child_by_key(key), node_->text());
}

Node parse(char* text, size_t size, int flags) {
    if (text == nullptr || size == 0) {
        // The text need not be NUL-terminated: show no more than its size.
        std::string_view shown = text != nullptr ? std::string_view(text, size) : std::string_view("", 0);
        LOG_ERROR("invalid argument:[text=", shown, ']', NAMED{"size", size});
        free_on_fail(text, flags);
        set_errno(EINVAL);
        return Node();
    }
    unsigned type = unsigned(flags) & 0xff;
    if (type > DOC_INI) {
        free_on_fail(text, flags);
        LOG_ERROR_RETURN(EINVAL, Node(), "invalid document type ", HEX(type));
    }
    // Offsets and value lengths are 32 bits.
    if (size > UINT32_MAX) {
        free_on_fail(text, flags);
        LOG_ERROR_RETURN(EINVAL, Node(), "text too large for a document tree", NAMED{"size", size});
    }
    Builder build = BUILDERS[type];
    NodeImpl* root = nullptr;
    try {
        root = build(text, size, flags);
    } catch (...) {
        LOG_ERROR("parsing failed and exception caught");
        free_on_fail(text, flags);
        return Node();
    }
    if (root == nullptr) {
        free_on_fail(text, flags);
        return Node();
    }
    return Node(root);
}

}  // namespace zelkor::SimpleDOM
