#pragma once

// PBKDF2 of 10,000 rounds (the container format's key derivation) measured three ways, each
// the same way: in a fresh process of this program without a GUI object, on the GUI thread of
// the running program, and on one of its workers (WorkerPool).
//
// Every side times batches of Pbkdf2Sides::Batch derivations made one after another on one
// warm thread, as one span, in wall time and in the thread's CPU time; the hand-off to a worker
// and the start of the fresh process fall outside the span. The sides take turns in short
// rounds (fresh, GUI, worker, fresh, ...), so a change in the machine's load reaches all of them
// alike. Every derived key is checked against the first one its process made, and the fresh
// process's against the program's. The figures compared are the medians of the batches'
// per-derivation times. In Google Benchmark's table "Time" is the wall time per derivation and
// the counter "cpu_ms" the deriving thread's CPU time per derivation; its "CPU" column is the
// GUI thread's own time per batch (it derives on the GUI side and waits on the others).
//
// Thread: the GUI thread of the benchmark program.
namespace Pbkdf2Sides {

inline constexpr int Batch = 10;

// Registers the rounds of the three benchmarks (BM_Pbkdf2FreshProcess, BM_Pbkdf2OnGuiThread,
// BM_Pbkdf2OnWorker), after whatever was registered before. Call before
// benchmark::RunSpecifiedBenchmarks().
void registerBenchmarks();

// The fresh process's side: when the arguments ask for it ("--pbkdf2-batch"), warms the
// library up with one derivation, times one batch, prints the figures and the keys and
// returns the exit status; otherwise returns -1 and does nothing.
int runChildIfAsked(int argc, char** argv);

// Prints each side's figures and the program's sides beside the fresh process's, if the
// benchmarks ran.
void printFigures();

}  // namespace Pbkdf2Sides
