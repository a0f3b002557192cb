#pragma once

namespace png2jpg {

/// Whether this processor and the system let the program use AVX2. Asked
/// once; the answer is kept. Two forms, chosen by the build: the C
/// library's own answer where it has one (glibc probes the processor at
/// start-up anyway), else the compiler runtime's probe.
bool HasAvx2() noexcept;

}  // namespace png2jpg
