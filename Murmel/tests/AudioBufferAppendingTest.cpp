#include "Murmel/common/AudioBufferAppending.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KestrumCore/tests/LogCapture.h"

namespace murmel {
namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;

TEST(AudioBufferAppendingTest, AppendsWhatFitsAndRefusesWhatDoesNotMatch) {
  testsupport::LogCapture log;

  const auto format = *AudioFormat::standard(16000, 1);
  auto source = *AudioPCMBuffer::make(format, 2000);
  for (std::uint32_t i = 0; i < 2000; ++i) source.floatChannelData(0)[i] = static_cast<float>(i);
  source.setFrameLength(500);
  auto receiver = *AudioPCMBuffer::make(format, 400);
  receiver.setFrameLength(100);

  EXPECT_FALSE(appendContents(receiver, source, 0, 1000));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Insufficient audio in buffer"});
  EXPECT_EQ(receiver.frameLength(), 100u);

  source.setFrameLength(2000);
  log.clear();
  EXPECT_TRUE(appendContents(receiver, source, 10, 1000));  // room for 300 frames only
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Insufficient space in buffer, reducing frame count to fit"});
  EXPECT_EQ(receiver.frameLength(), 400u);
  EXPECT_EQ(receiver.floatChannelData(0)[100], 10.0f);
  EXPECT_EQ(receiver.floatChannelData(0)[399], 309.0f);

  auto other = *AudioPCMBuffer::make(*AudioFormat::standard(44100, 1), 10);
  log.clear();
  EXPECT_FALSE(appendContents(other, source, 0, 1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Format mismatch"});
  log.clear();
  EXPECT_FALSE(appendContents(receiver, source, -1, 1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Insufficient audio in buffer"});
  EXPECT_EQ(receiver.frameLength(), 400u);
}

}  // namespace
}  // namespace murmel
