// Parse and walk of one object-store listing page (1000 keys, about 358 KB) through the document
// tree, against the same work done with RapidXML's own unmodified parser walking its DOM, in the
// same run. The tree runs that same reader underneath (an adapted copy), so the ratio is what
// the tree adds on top of the reader: the trailer check, the node records and key indexes, and
// the lookups by key instead of RapidXML's scans.
//
// Each iteration of both sides: copy the page into a work buffer (both parse in place), parse
// with a heap-allocated reader document, walk every Contents (Key, Size, LastModified), every
// CommonPrefixes (Prefix) and NextContinuationToken, then free everything.

#include <rapidxml/rapidxml.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "runtime/dom/simple_dom.h"

namespace {

using namespace zelkor::SimpleDOM;

constexpr int KEYS = 1000;
constexpr int PREFIXES = 20;

std::string list_page() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://example.invalid/doc/2006-03-01/\">\n"
        "  <Name>training-data</Name>\n  <Prefix>datasets/imagenet/train/</Prefix>\n"
        "  <KeyCount>1000</KeyCount>\n  <MaxKeys>1000</MaxKeys>\n  <IsTruncated>true</IsTruncated>\n"
        "  <NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>\n";
    char buf[512];
    for (int i = 0; i < KEYS; i++) {
        snprintf(buf, sizeof buf,
                 "  <Contents>\n"
                 "    <Key>datasets/imagenet/train/n0144%04d/n0144%04d_%05d.JPEG</Key>\n"
                 "    <LastModified>2024-05-06T07:%02d:%02d.000Z</LastModified>\n"
                 "    <ETag>&quot;%08x5d41402abc4b2a76b9719d91&quot;</ETag>\n"
                 "    <Size>%d</Size>\n"
                 "    <Owner>\n"
                 "      <ID>75aa57f09aa0c8caeab4f8c24e99d10f</ID>\n"
                 "    </Owner>\n"
                 "    <StorageClass>STANDARD</StorageClass>\n"
                 "  </Contents>\n",
                 i / 100, i / 100, i, i / 60 % 60, i % 60, unsigned(i) * 2654435761u, 100000 + i * 37);
        s += buf;
    }
    for (int i = 0; i < PREFIXES; i++) {
        snprintf(buf, sizeof buf, "  <CommonPrefixes>\n    <Prefix>datasets/imagenet/train/dir-%03d/</Prefix>\n  </CommonPrefixes>\n", i);
        s += buf;
    }
    s += "</ListBucketResult>\n";
    return s;
}

const std::string& page() {
    static const std::string p = list_page();
    return p;
}

void BM_simpledom(benchmark::State& state) {
    const std::string& src = page();
    std::unique_ptr<char[]> work(new char[src.size()]);
    size_t entries = 0;
    for (auto _ : state) {
        memcpy(work.get(), src.data(), src.size());
        Node root = parse(work.get(), src.size(), DOC_XML);
        if (!root) {
            state.SkipWithError("parse failed");
            break;
        }
        Node list(root->child_by_key("ListBucketResult"));
        size_t sum = 0;
        for (SameKeyIterator it = list.children_with_key("Contents"); it.node();) {
            const NodeImpl* c = it.node();
            sum += c->child_by_key("Key")->value().size();
            sum += c->child_by_key("Size")->value().size();
            sum += c->child_by_key("LastModified")->value().size();
            entries++;
            if (it.next() != 0) break;
        }
        for (SameKeyIterator it = list.children_with_key("CommonPrefixes"); it.node();) {
            sum += it.node()->child_by_key("Prefix")->value().size();
            entries++;
            if (it.next() != 0) break;
        }
        sum += list->child_by_key("NextContinuationToken")->value().size();
        benchmark::DoNotOptimize(sum);
    }
    if (entries != size_t(KEYS + PREFIXES) * state.iterations()) state.SkipWithError("wrong entry count");
    state.SetBytesProcessed(int64_t(src.size()) * state.iterations());
}

void BM_rapidxml(benchmark::State& state) {
    const std::string& src = page();
    std::unique_ptr<char[]> work(new char[src.size() + 1]);
    size_t entries = 0;
    for (auto _ : state) {
        memcpy(work.get(), src.data(), src.size());
        work[src.size()] = '\0';
        auto doc = std::make_unique<rapidxml::xml_document<char>>();
        try {
            doc->parse<0>(work.get());
        } catch (const rapidxml::parse_error&) {
            state.SkipWithError("parse failed");
            break;
        }
        rapidxml::xml_node<char>* list = doc->first_node("ListBucketResult", 16);
        size_t sum = 0;
        for (auto* c = list->first_node("Contents", 8); c; c = c->next_sibling("Contents", 8)) {
            sum += c->first_node("Key", 3)->value_size();
            sum += c->first_node("Size", 4)->value_size();
            sum += c->first_node("LastModified", 12)->value_size();
            entries++;
        }
        for (auto* c = list->first_node("CommonPrefixes", 14); c; c = c->next_sibling("CommonPrefixes", 14)) {
            sum += c->first_node("Prefix", 6)->value_size();
            entries++;
        }
        sum += list->first_node("NextContinuationToken", 21)->value_size();
        benchmark::DoNotOptimize(sum);
    }
    if (entries != size_t(KEYS + PREFIXES) * state.iterations()) state.SkipWithError("wrong entry count");
    state.SetBytesProcessed(int64_t(src.size()) * state.iterations());
}

BENCHMARK(BM_simpledom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rapidxml)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("dom_vs_rapidxml", c.ns("BM_simpledom") / c.ns("BM_rapidxml"), "<=", 1.2);
    });
}
