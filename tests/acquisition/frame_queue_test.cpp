// The frame queue and the hand-off to the pin side: positions, the full and empty rules, the
// channel-to-slot translation, and refusals that must change nothing.
#include "parser_world.h"

namespace acquisition_test {
namespace {

using Queue = ParserWorld;
using Strings = std::vector<std::string>;

// Six pushes fill the queue although its positions run over seven values: one position always
// stays unused, so equal read and write positions mean empty.
TEST_F(Queue, HoldsSixEntriesAndRefusesTheSeventhWithoutStoringIt) {
  FrameQueue* queue = &board_.queues[0];
  EXPECT_TRUE(QueueIsEmpty(queue));
  EXPECT_FALSE(QueueIsFull(queue));
  for (LONG i = 0; i < 6; ++i) {
    // The fields are buffer index, image bytes and frame number, so entry i holds buffer i, 10 + i
    // image bytes and number i + 1.
    FrameQueueEntry entry{i, ULONG(10 + i), ULONG(i + 1)};
    ASSERT_TRUE(QueuePush(queue, &entry)) << "entry " << i;
  }
  EXPECT_TRUE(QueueIsFull(queue));
  EXPECT_FALSE(QueueIsEmpty(queue));
  FrameQueueEntry extra{5, 99, 99};
  EXPECT_FALSE(QueuePush(queue, &extra));
  EXPECT_EQ(queue->write_pos, 6);
  EXPECT_EQ(queue->read_pos, 0);
  // The last stored entry is still the sixth push's {5, 15, 6}, so the refused {5, 99, 99}
  // overwrote nothing.
  EXPECT_EQ(Queued(0).back(), (FrameQueueEntry{5, 15, 6}));
}

TEST_F(Queue, PositionsWrapAroundSevenAndStayInRange) {
  FrameQueue* queue = &board_.queues[1];
  // Three in, two out: the queue creeps round the ring until it holds six.
  for (ULONG n = 1; n <= 14; ++n) {
    // Every third push pops two, so after n pushes the queue holds n - 2*(n/3) entries: at n = 14
    // that is 14 - 8 = 6, with numbers 1 to 8 already popped.
    FrameQueueEntry entry{LONG(n % 6), n, n};
    ASSERT_TRUE(QueuePush(queue, &entry)) << "push " << n;
    if (n % 3 == 0) {
      ULONG k = n / 3;
      EXPECT_EQ(QueuePop(queue).frame_number, 2 * k - 1);
      EXPECT_EQ(QueuePop(queue).frame_number, 2 * k);
    }
    ASSERT_GE(queue->write_pos, 0);
    ASSERT_LT(queue->write_pos, 7);
    ASSERT_GE(queue->read_pos, 0);
    ASSERT_LT(queue->read_pos, 7);
  }
  // Fourteen pushes and eight pops leave write_pos at 14 % 7 = 0 and read_pos at 8 % 7 = 1, so
  // full is found across the wrap.
  EXPECT_TRUE(QueueIsFull(queue));
  std::vector<ULONG> numbers;
  for (const FrameQueueEntry& e : Queued(1)) numbers.push_back(e.frame_number);
  EXPECT_EQ(numbers, (std::vector<ULONG>{9, 10, 11, 12, 13, 14}));
}

TEST_F(Queue, PopOfAnEmptyQueueNamesNoBufferAndMovesNothing) {
  FrameQueueEntry entry = QueuePop(&board_.queues[2]);
  // An index of -1 is how an empty pop says there is no buffer.
  EXPECT_EQ(entry.buffer_index, -1);
  EXPECT_EQ(board_.queues[2].read_pos, 0);
  EXPECT_EQ(board_.queues[2].write_pos, 0);
}

// BoardInit keeps going when a queue's storage cannot be allocated; such a slot must refuse
// frames instead of dividing by a zero capacity.
TEST_F(Queue, QueueWithoutStorageTakesNoFrameAndTheParserDropsThem) {
  // A queue with no storage reads as both empty and full, so every push is refused.
  board_.queues[3].capacity = 0;
  board_.queues[3].entries = nullptr;
  FrameQueueEntry entry{0, 1, 1};
  EXPECT_TRUE(QueueIsEmpty(&board_.queues[3]));
  EXPECT_TRUE(QueueIsFull(&board_.queues[3]));
  EXPECT_FALSE(QueuePush(&board_.queues[3], &entry));
  EXPECT_EQ(QueuePop(&board_.queues[3]).buffer_index, -1);
  // Two blocks of 16 KiB make one whole frame for slot 3; the parser completes and numbers it,
  // finds no room and frees its buffer.
  FeedFrame(3, 32768, 1);
  EXPECT_EQ(board_.frame_number[3], 1u) << "dropped for the full queue, so counted";
  EXPECT_EQ(Buffer(3, 0).state, ULONG(FRAME_FREE));
  // Channel 0 is slot 3; nothing was queued, so the pin gets no processing request.
  EXPECT_EQ(TakeFrame(&board_, 0, nullptr, nullptr), -1);
  EXPECT_EQ(hosted::ks::AttemptProcessingTotal(), 0u);
}

TEST_F(Queue, TakeFrameOnAnEmptyQueueReturnsMinusOneAndChangesNothing) {
  ULONG image_bytes = 123, number = 456;
  // Channel 1 is slot 2, which is why slot 2's positions are checked; a refusal leaves both
  // outputs untouched.
  EXPECT_EQ(TakeFrame(&board_, 1, &image_bytes, &number), -1);
  EXPECT_EQ(image_bytes, 123u);
  EXPECT_EQ(number, 456u);
  EXPECT_EQ(board_.queues[2].read_pos, 0);
  EXPECT_EQ(board_.queues[2].write_pos, 0);
  EXPECT_EQ(Messages(), Strings{});
}

TEST_F(Queue, TakeFrameHandsOutTheOldestFrameOfTheChannelsSlot) {
  FeedFrame(3, 32768, 1, 501);
  FeedFrame(3, 32768, 2, 502);
  FeedFrame(3, 32768, 3, 503);
  ULONG image_bytes = 0, number = 0;
  // The returned value is the buffer index; image bytes come from the frame header and the number
  // from the parser's per-slot count.
  EXPECT_EQ(TakeFrame(&board_, 0, &image_bytes, &number), 0) << "channel 0 is slot 3";
  EXPECT_EQ(image_bytes, 501u);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(Queued(3), (std::vector<FrameQueueEntry>{{1, 502, 2}, {2, 503, 3}}));
  EXPECT_EQ(TakeFrame(&board_, 3, &image_bytes, &number), -1) << "channel 3 is slot 0";
}

TEST_F(Queue, WrongChannelIsRefusedWithItsMessage) {
  ULONG image_bytes = 0, number = 0;
  EXPECT_EQ(TakeFrame(&board_, 4, &image_bytes, &number), -1);
  EXPECT_EQ(GetFrameData(&board_, 4, 0), nullptr);
  EXPECT_EQ(GetFrameData(nullptr, 0, 0), nullptr);
  // TakeFrame and GetFrameData each log the wrong channel, and a null board logs its own message.
  EXPECT_EQ(Messages(), (Strings{"wrong channel!\n", "wrong channel!\n", "get buffer error\n"}));
}

TEST_F(Queue, GetFrameDataForChannelZeroReturnsMemoryOfSlotThree) {
  for (LONG i = 0; i < 6; ++i) {
    EXPECT_EQ(GetFrameData(&board_, 0, i), board_.rings[3].buffers[i].data);
    EXPECT_EQ(GetFrameData(&board_, 3, i), board_.rings[0].buffers[i].data);
  }
  EXPECT_EQ(GetFrameData(&board_, 0, 6), nullptr);
  EXPECT_EQ(GetFrameData(&board_, 0, -1), nullptr);
}

TEST_F(Queue, ReleaseFrameWithABadChannelOrIndexReturnsMinusOneAndChangesNothing) {
  // Six frames fill all six of slot 1's buffers; each counts 32768 - 512 received bytes, because
  // the first 512 bytes of a frame packet are its header.
  for (uint32_t n = 0; n < 6; ++n) FeedFrame(1, 32768, n);
  struct Case {
    ULONG channel;
    LONG index;
  };
  for (Case c : {Case{2, 6}, Case{2, -1}, Case{2, 0x7FFFFFFF}, Case{4, 0}, Case{0xFFFFFFFF, 1}}) {
    EXPECT_EQ(ReleaseFrame(&board_, c.channel, c.index), -1)
        << "channel " << c.channel << " index " << c.index;
  }
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(Buffer(1, i).state, ULONG(FRAME_COMPLETE)) << "buffer " << i;
    EXPECT_EQ(Buffer(1, i).received, 32768u - 512) << "buffer " << i;
  }
  EXPECT_EQ(Messages(), Strings{});
  // Channel 2 is slot 1; releasing buffer 3 frees it and clears its byte count.
  EXPECT_EQ(ReleaseFrame(&board_, 2, 3), 0);
  EXPECT_EQ(Buffer(1, 3).state, ULONG(FRAME_FREE));
  EXPECT_EQ(Buffer(1, 3).received, 0u);
}

// The pin's way back from pause to running: every queued frame is taken off and released,
// and the slot goes on delivering new frames.
TEST_F(Queue, EmptyingAfterPauseFreesEveryQueuedBufferAndDeliveryResumes) {
  for (uint32_t n = 0; n < 3; ++n) FeedFrame(2, 32768, n);
  FrameQueue* queue = &board_.queues[2];
  while (!QueueIsEmpty(queue)) {
    FrameQueueEntry entry = QueuePop(queue);
    ASSERT_EQ(ReleaseFrame(&board_, 1, entry.buffer_index), 0);
  }
  EXPECT_TRUE(Queued(2).empty());
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(Buffer(2, i).state, ULONG(FRAME_FREE)) << i;
  // Buffers 0 to 2 are free again, yet the new frame lands in buffer 3 with number 4: the ring and
  // the count go on from where they were.
  FeedFrame(2, 32768, 9);
  ULONG image_bytes = 0, number = 0;
  EXPECT_EQ(TakeFrame(&board_, 1, &image_bytes, &number), 3);
  EXPECT_EQ(number, 4u);
}

}  // namespace
}  // namespace acquisition_test
