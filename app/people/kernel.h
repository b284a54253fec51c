// The choice of the comparison kernel (graph.cpp): the AVX2 one where the processor has AVX2 and
// FMA, the baseline x86-64 one otherwise. Tests switch to the baseline kernel to check it on
// machines that would never pick it.
#pragma once

namespace people::internal {

// Makes every later comparison use the baseline kernel (true) or the best one available (false).
void UseBaselineKernel(bool baseline);

}  // namespace people::internal
