// The process-wide pseudo-random generator: seeded unpredictably at start-up, safe to call from
// any thread. Not for secrets.
#pragma once

namespace services::prng {

// A number drawn uniformly from 0 to n - 1, with no bias from reducing a wider number. n > 0.
int intn(int n);

} // namespace services::prng
