// The image tests' builders: an image from literal samples, and the samples of an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"

// A new image of the shape given whose first samples are `samples`, in row order, channel after
// channel; the caller releases it with FreeImage.
inline Image MakeImage(int32_t width, int32_t height, int32_t channels, int32_t maxValue,
                       const std::vector<int32_t>& samples) {
  Image image;
  CreateImage(image, width, height, channels, maxValue);
  for (std::size_t s = 0; s < samples.size(); s++) {
    image.Samples[s] = static_cast<uint16_t>(samples[s]);
  }
  return image;
}

// The same with samples from 0 to 255.
inline Image MakeImage(int32_t width, int32_t height, int32_t channels,
                       const std::vector<int32_t>& samples) {
  return MakeImage(width, height, channels, 255, samples);
}

// Every sample of the image, in row order.
inline std::vector<int32_t> SamplesOf(const Image& image) {
  return std::vector<int32_t>(image.Samples,
                              image.Samples + image.Width * image.Height * image.Channels);
}
