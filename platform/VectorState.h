#pragma once

// The CPU's vector register state as SSE code sees it.
//
// Code that leaves the upper halves of the AVX registers dirty (some libraries the GUI loads
// do) makes every later SSE instruction on that thread pay a state-transition penalty on many
// Intel CPUs; OpenSSL's SSE key-derivation code then runs about half as fast as in a fresh
// process. Clearing the upper state before such work restores full speed.
//
// Thread: any; each call affects the calling thread only.
class VectorState {
public:
    // Clears the upper halves of the vector registers (vzeroupper) when the CPU has AVX;
    // does nothing otherwise. The lower 128 bits, which SSE code uses, are kept.
    static void clearUpper();
};
