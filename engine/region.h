// Checks shared by the passes that take a region of a picture.
#pragma once

#include <cstdint>
#include <string>

#include "engine/histeq.h"

namespace histeq::engine {

// Throws std::invalid_argument unless a region of width x height pixels at (x, y) lies wholly on
// the picture.
void CheckPlacement(const Geometry& g, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height);

// Throws std::invalid_argument unless the region is a layout of the picture's samples lying
// wholly on it at (x, y).
void CheckRegion(const Geometry& g, ConstImageView region, std::int32_t x, std::int32_t y);

// "16-bit signed", for messages.
std::string SampleTypeName(std::int32_t depth, SampleFormat format);

// Throws std::invalid_argument unless the order is RGB or BGR.
void CheckOrder(ChannelOrder order);

// Throws std::invalid_argument unless a region's order is the one its picture was counted in.
void CheckSameOrder(ChannelOrder counted, ChannelOrder region);

}  // namespace histeq::engine
