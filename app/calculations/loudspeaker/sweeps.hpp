// The passes over a frequency array, one per alignment (sweeps.cpp).  They
// need no Python and are called with the GIL released.
#pragma once

#include <cstddef>

#include "bass_reflex.hpp"
#include "closed_box.hpp"
#include "curves.hpp"
#include "passive_radiator.hpp"

namespace loudspeaker {

void sweep(const ClosedBox& box, const double* f, std::size_t n, const CurveBuffers& out);
void sweep(const BassReflex& box, const double* f, std::size_t n, const CurveBuffers& out);
void sweep(const PassiveRadiator& box, const double* f, std::size_t n, const CurveBuffers& out);

}  // namespace loudspeaker
