// The allocator settings of the core, seen in a program built without the sanitizers (whose own
// allocator would hide the C library's): large blocks are mapped on their own whatever was freed
// before, the arenas stay few however many threads allocate, and a run of megabyte requests on
// long-lived worker threads gives its memory back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/allocator_tuning.hpp"

namespace velkora::platform {
namespace {

// Bytes in blocks the allocator mapped on their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line.substr(6));
        long kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

// How many arenas the allocator has, from its own report.
int arena_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    (void)malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++count;
    std::free(text);
    return count;
}

// A block whose pages are touched, so that it counts in the resident size while held.
std::unique_ptr<char[]> touched(std::size_t size) {
    std::unique_ptr<char[]> block(new char[size]);
    std::memset(block.get(), 1, size);
    return block;
}

TEST(AllocatorTuning, LargeBlocksAreMappedOnTheirOwnEvenAfterALargerOneWasFreed) {
    ASSERT_TRUE(tune_allocator());
    // With the C library's defaults, freeing the 4 MiB block raises the mapping threshold to
    // 4 MiB, and the blocks below it come from an arena from then on.
    const std::size_t base = mapped_bytes();
    auto big = touched(4 << 20);
    EXPECT_GE(mapped_bytes(), base + (4u << 20));
    big.reset();
    EXPECT_EQ(mapped_bytes(), base);
    for (std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{129} << 10}) {
        auto block = touched(size);
        EXPECT_GE(mapped_bytes(), base + size) << size;
        block.reset();
        EXPECT_EQ(mapped_bytes(), base) << size;
    }
    // Small blocks still come from the arena.
    auto small = touched(16 << 10);
    EXPECT_EQ(mapped_bytes(), base);
}

TEST(AllocatorTuning, ManyThreadsShareAtMostFourArenas) {
    ASSERT_TRUE(tune_allocator());
    constexpr int kThreads = 16;
    std::barrier all_allocated(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            auto block = touched(1000);
            all_allocated.arrive_and_wait();  // every thread holds a block at once
            all_allocated.arrive_and_wait();
        });
    all_allocated.arrive_and_wait();
    const int arenas = arena_count();
    all_allocated.arrive_and_wait();
    for (auto& t : threads) t.join();
    EXPECT_GE(arenas, 1);
    EXPECT_LE(arenas, 4);
}

// What a megabyte request leaves behind on the worker that reads it: the text grown in the read
// buffer a kilobyte at a time, a copy, a reply of half its size, the many small pieces of its
// parse, and one small block that outlives the request (and pins the arena's top).
void megabyte_request(std::vector<std::unique_ptr<char[]>>& kept) {
    std::string text;
    for (int i = 0; i < 1024; ++i) text.append(1024, 'x');
    auto copy = touched(text.size());
    std::string reply(text.size() / 2, 'z');
    std::vector<std::unique_ptr<char[]>> pieces;
    for (int i = 0; i < 4000; ++i) pieces.push_back(touched(100));
    kept.push_back(touched(64));
}

TEST(AllocatorTuning, MegabyteRequestsOnLongLivedWorkersGiveTheirMemoryBack) {
    ASSERT_TRUE(tune_allocator());
    // Eight workers (as many as the core has on this size of machine) take 100 requests between
    // them. Without the settings this grows the resident size by 10 to 20 MiB here, and by more
    // with more workers.
    constexpr int kWorkers = 8;
    constexpr int kRequestsEach = 13;
    std::vector<std::vector<std::unique_ptr<char[]>>> kept(kWorkers);
    std::barrier step(kWorkers + 1);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            kept[static_cast<std::size_t>(w)].push_back(touched(64));  // the worker's arena exists
            step.arrive_and_wait();
            step.arrive_and_wait();
            for (int i = 0; i < kRequestsEach; ++i) megabyte_request(kept[static_cast<std::size_t>(w)]);
            step.arrive_and_wait();
            step.arrive_and_wait();
        });
    step.arrive_and_wait();
    const long before = resident_kib();
    step.arrive_and_wait();
    step.arrive_and_wait();
    const long after = resident_kib();
    step.arrive_and_wait();
    for (auto& w : workers) w.join();
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 6 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace velkora::platform
