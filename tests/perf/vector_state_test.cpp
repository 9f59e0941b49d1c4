// The extended processor state around the AVX2 path: the hosted kernel's rules for its save
// and restore, and streaming through ProcessPin on every path: the picture the client gets is
// the plain conversion's, each AVX2 frame saves and restores the state once, and the streaming
// path allocates nothing.
#include "pipeline/pipeline_world.h"

#include <thread>

namespace pipeline_test {
namespace {

using hosted::testing::ExpectBugCheck;

class VectorState : public KernelTest {};

TEST_F(VectorState, RestoresGoInReverseOrderOfTheSaves) {
  XSTATE_SAVE outer, inner;
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
  EXPECT_EQ(hosted::verifier::ExtendedStateSavesHeld(), 2);
  std::string report = ExpectBugCheck([&] { KeRestoreExtendedProcessorState(&outer); });
  EXPECT_NE(report.find("not the innermost save of this thread"), std::string::npos) << report;
  KeRestoreExtendedProcessorState(&inner);
  KeRestoreExtendedProcessorState(&outer);
  EXPECT_EQ(hosted::verifier::ExtendedStateSavesHeld(), 0);
}

TEST_F(VectorState, ARestoreOnAnotherThreadOrAtAnotherIrqlIsABugCheck) {
  XSTATE_SAVE save;
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
  std::string report;
  std::thread other([&] {
    report = ExpectBugCheck([&] { KeRestoreExtendedProcessorState(&save); });
  });
  other.join();
  EXPECT_NE(report.find("saved by another thread"), std::string::npos) << report;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  report = ExpectBugCheck([&] { KeRestoreExtendedProcessorState(&save); });
  KeLowerIrql(irql);
  EXPECT_NE(report.find("restored at DISPATCH_LEVEL, saved at PASSIVE_LEVEL"), std::string::npos)
      << report;
  KeRestoreExtendedProcessorState(&save);
  EXPECT_EQ(hosted::verifier::ExtendedStateSavesHeld(), 0);
}

struct StreamCase {
  LONG path;
  const char* name;
};

class VectorStreaming : public PipelineWorld, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void TearDown() override {
    ConversionPath = CONVERSION_PATH_AUTO;
    PipelineWorld::TearDown();
  }
};

TEST_P(VectorStreaming, Rgb32FramesAreThePlainConversionAndAllocateNothing) {
  const LONG path = GetParam().path;
  const bool avx2 = path == CONVERSION_PATH_AVX2;
  if (avx2 && !ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  ConversionPath = path;
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, 0), {kRgb, 32, 640, 480, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(640 * 480 * 4);
  // The first frame settles whatever the stream sets up once; the next ones are the steady
  // state, which must not allocate.
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(pin, buffer));
  const uint64_t allocations = hosted::verifier::AllocationCount();
  const uint64_t saves = hosted::verifier::ExtendedStateSaveCount();
  constexpr int kFrames = 4;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    ASSERT_EQ(buffer.Header()->DataUsed, 640u * 480 * 4);
    // Bottom-up: what the plain routine makes of the board's picture of this frame.
    ULONG number = ULONG(buffer.FrameInfo()->PictureNumber);
    sim::Planes planes = sim::RenderPicture(640, 480, Drawn(board, 3, number - 1));
    std::vector<uint8_t> frame(planes.y);
    frame.insert(frame.end(), planes.cb.begin(), planes.cb.end());
    frame.insert(frame.end(), planes.cr.begin(), planes.cr.end());
    std::vector<uint8_t> want(640 * 480 * 4);
    PlanarToRgb(frame.data(), 640, 480, 4, FALSE, want.data());
    std::span<const uint8_t> got = buffer.UsedData();
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end()))
        << "frame " << number << " differs from the plain conversion";
  }
  EXPECT_EQ(hosted::verifier::AllocationCount() - allocations, 0u)
      << "the streaming path allocated pool";
  // Only this pin converts, so the saves are its frames' (the pin's worker is the only thread
  // that saved, and the framework checked after each call that it restored).
  EXPECT_EQ(hosted::verifier::ExtendedStateSaveCount() - saves, avx2 ? uint64_t(kFrames) : 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorStreaming,
                         ::testing::Values(StreamCase{CONVERSION_PATH_PLAIN, "Plain"},
                                           StreamCase{CONVERSION_PATH_SSE2, "SSE2"},
                                           StreamCase{CONVERSION_PATH_AVX2, "AVX2"}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pipeline_test
