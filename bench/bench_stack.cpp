// Coroutine create + finish with pooled stacks, against std::thread create + join measured in the
// same run. Each iteration creates one joinable coroutine (default 8-MiB stack unless swept),
// lets it run to its end and joins it, which returns its stack to the OS thread's pool; the
// reference starts and joins one OS thread.

#include <thread>

#include "bench/bench_util.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread.h"

namespace {

void* noop(void*) { return nullptr; }

void BM_coroutine_pooled(benchmark::State& state) {
    zelkor::ZelkorOptions options;
    options.use_pooled_stack_allocator = true;
    if (zelkor::init(zelkor::INIT_EVENT_NONE, zelkor::INIT_IO_NONE, options) < 0) {
        state.SkipWithError("zelkor::init failed");
        return;
    }
    uint64_t stack = uint64_t(state.range(0));
    for (auto _ : state) {
        zelkor::thread* th = zelkor::thread_create(noop, nullptr, stack, 0, zelkor::JOINABLE);
        zelkor::thread_join(th);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    zelkor::fini();
    zelkor::pooled_stack_trim(0);
}
BENCHMARK(BM_coroutine_pooled)->Arg(0)->Arg(64 << 10)->Arg(1 << 20);

void BM_std_thread(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_std_thread);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        double pooled = c.ns("BM_coroutine_pooled/0");
        zkbench::target("coroutine_vs_std_thread", pooled > 0 ? c.ns("BM_std_thread") / pooled : 0, ">=", 100);
    });
}
