// Parse and walk of a JSON text (about 300 KB of listing-like records) and a YAML text (about
// 130 KB of configuration-like mappings) through the document trees, against the readers under
// them doing their own parse of the same text in the same run:
//   JSON: RapidJSON's in-place DOM parse (Document::ParseInsitu, default flags) and a walk of its
//         DOM; the tree runs RapidJSON's reader with a handler of its own instead of the DOM.
//   YAML: libyaml's event parse of the text, every event taken and freed (the least a reader of
//         libyaml can do); the tree runs that same event loop, maps character positions to bytes,
//         stores the scalars in place and builds the nodes.
// Each iteration of every side copies the text into a work buffer first (all parse in place or
// need a fresh buffer), and the tree sides visit every node's key and value.

#include <rapidjson/document.h>
#include <yaml.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "runtime/dom/simple_dom.h"

namespace {

using namespace zelkor::SimpleDOM;

std::string json_text() {
    std::string s = "{\"bucket\": \"training-data\", \"truncated\": true, \"items\": [\n";
    char buf[512];
    for (int i = 0; i < 1500; i++) {
        snprintf(buf, sizeof buf,
                 "%s  {\"key\": \"datasets/imagenet/train/n0144%04d/n0144%04d_%05d.JPEG\", \"size\": %d, "
                 "\"mtime\": \"2024-05-06T07:%02d:%02d.000Z\", \"etag\": \"%08x5d41402abc4b2a76b9719d91\", "
                 "\"score\": %d.%03de-2, \"dir\": false, \"owner\": null, \"tags\": [\"a\", \"b\\u00e9\", %d]}\n",
                 i ? "," : "", i / 100, i / 100, i, 100000 + i * 37, i / 60 % 60, i % 60, unsigned(i) * 2654435761u,
                 i % 100, i % 1000, i);
        s += buf;
    }
    s += "]}\n";
    return s;
}

std::string yaml_text() {
    std::string s = "version: 3\nname: \"train \\u00e9\"\nshards:\n";
    char buf[512];
    for (int i = 0; i < 700; i++) {
        snprintf(buf, sizeof buf,
                 "  - id: shard-%05d\n"
                 "    path: datasets/imagenet/train/part-%05d.tar\n"
                 "    size: %d\n"
                 "    tags: [train, 'v%d', \"caf\xC3\xA9\"]\n"
                 "    note: >\n"
                 "      folded text for shard %d\n"
                 "      on two lines\n",
                 i, i, 100000 + i * 37, i % 7, i);
        s += buf;
    }
    return s;
}

size_t walk(const NodeImpl* n) {
    size_t sum = n->key().size() + n->value().size();
    for (size_t i = 0; i < n->child_count(); i++) sum += walk(n->child_by_index(i));
    return sum;
}

void run_tree(benchmark::State& state, const std::string& src, int type) {
    std::unique_ptr<char[]> work(new char[src.size()]);
    for (auto _ : state) {
        memcpy(work.get(), src.data(), src.size());
        Node root = parse(work.get(), src.size(), type);
        if (!root) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(walk(root.get()));
    }
    state.SetBytesProcessed(int64_t(src.size()) * state.iterations());
}

size_t walk(const rapidjson::Value& v) {
    size_t sum = 0;
    if (v.IsObject()) {
        for (auto& m : v.GetObject()) sum += m.name.GetStringLength() + walk(m.value);
    } else if (v.IsArray()) {
        for (auto& e : v.GetArray()) sum += walk(e);
    } else if (v.IsString()) {
        sum += v.GetStringLength();
    } else {
        sum += 1;
    }
    return sum;
}

void BM_json_tree(benchmark::State& state) {
    static const std::string src = json_text();
    run_tree(state, src, DOC_JSON);
}

void BM_rapidjson(benchmark::State& state) {
    static const std::string src = json_text();
    std::unique_ptr<char[]> work(new char[src.size() + 1]);
    for (auto _ : state) {
        memcpy(work.get(), src.data(), src.size());
        work[src.size()] = '\0';
        rapidjson::Document doc;
        doc.ParseInsitu(work.get());
        if (doc.HasParseError()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(walk(doc));
    }
    state.SetBytesProcessed(int64_t(src.size()) * state.iterations());
}

void BM_yaml_tree(benchmark::State& state) {
    static const std::string src = yaml_text();
    run_tree(state, src, DOC_YAML);
}

void BM_libyaml_events(benchmark::State& state) {
    static const std::string src = yaml_text();
    std::unique_ptr<char[]> work(new char[src.size()]);
    for (auto _ : state) {
        memcpy(work.get(), src.data(), src.size());
        yaml_parser_t p;
        yaml_parser_initialize(&p);
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(work.get()), src.size());
        size_t events = 0;
        for (;;) {
            yaml_event_t e;
            if (!yaml_parser_parse(&p, &e)) {
                state.SkipWithError("parse failed");
                break;
            }
            bool end = e.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&e);
            events++;
            if (end) break;
        }
        yaml_parser_delete(&p);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(int64_t(src.size()) * state.iterations());
}

BENCHMARK(BM_json_tree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rapidjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_yaml_tree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libyaml_events)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("json_tree_vs_rapidjson", c.ns("BM_json_tree") / c.ns("BM_rapidjson"), "<=", 1.5);
        zkbench::target("yaml_tree_vs_libyaml", c.ns("BM_yaml_tree") / c.ns("BM_libyaml_events"), "<=", 2.0);
    });
}
