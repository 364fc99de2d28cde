// The hand-over between the reader and an encoder: how many frames it lets live at once.
#include "encode/FrameQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vostrel {
namespace {

// Counts the frames whose picture is still alive, and the most there ever were.
struct LiveFrames {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
};

void FreePicture(void *opaque, std::uint8_t *data) {
    --static_cast<LiveFrames *>(opaque)->now;
    av_free(data);
}

FramePtr CountedFrame(LiveFrames &live, std::size_t bytes) {
    FramePtr frame = MakeFrame();
    auto *data = static_cast<std::uint8_t *>(av_malloc(bytes));
    frame->buf[0] = av_buffer_create(data, bytes, FreePicture, &live, 0);
    const int now = ++live.now;
    int most = live.most;
    while (now > most && !live.most.compare_exchange_weak(most, now)) {
    }
    return frame;
}

struct QueueCase {
    const char *name;
    std::size_t frameBytes;
    int mostAlive; // frames made by the producer and not yet dropped by the consumer
};

class FrameQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(FrameQueueTest, HoldsNoMoreFramesThanItsBoundsAllow) {
    const QueueCase &param = GetParam();
    constexpr int frames = 40;
    FrameQueue queue(4, 1 << 20);
    LiveFrames live;
    std::thread producer([&] {
        for (int i = 0; i < frames; ++i)
            EXPECT_TRUE(queue.Push(CountedFrame(live, param.frameBytes)));
        queue.Close();
    });
    int taken = 0;
    FramePtr frame;
    while (queue.Pop(frame))
        ++taken;
    producer.join();
    frame.reset();
    EXPECT_EQ(taken, frames);
    EXPECT_EQ(live.now, 0);
    EXPECT_LE(live.most, param.mostAlive);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameQueueTest,
                         ::testing::Values(
                             // Small pictures: the frame bound (4 waiting), the one the consumer
                             // holds, the one being made.
                             QueueCase{"small", 1 << 10, 6},
                             // Four fit in the byte bound together with the one held, not five.
                             QueueCase{"quarter", 1 << 18, 5},
                             // A picture over the byte bound alone: the next one is made only once
                             // the consumer is done with it.
                             QueueCase{"large", 3 << 20, 1}),
                         [](const ::testing::TestParamInfo<QueueCase> &test) {
                             return std::string(test.param.name);
                         });

TEST(FrameQueueAbortTest, ReleasesAProducerWaitingOnALargeFrame) {
    FrameQueue queue(4, 1 << 20);
    LiveFrames live;
    bool pushed = true;
    std::thread producer([&] { pushed = queue.Push(CountedFrame(live, 3 << 20)); });
    FramePtr frame;
    ASSERT_TRUE(queue.Pop(frame));
    queue.Abort();
    producer.join();
    EXPECT_FALSE(pushed);
}

} // namespace
} // namespace vostrel
