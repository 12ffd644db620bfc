#pragma once

// OpenSSL's set-up for the whole process.
//
// Threads: initialize() is called on the main thread first thing in main, before any other
// thread starts and before anything else uses OpenSSL.
class CryptoLibrary {
public:
    // Initialises OpenSSL without its clean-up at exit. That clean-up frees the state OpenSSL
    // shares between threads while threads Qt has already let go may still be ending (a
    // network access manager's HTTP thread: QThread::wait() returns before the thread's exit
    // handlers run, and those free its OpenSSL random generators and error queue). Such a
    // thread then races the clean-up, and its state is never freed. The process's memory goes
    // with the process anyway. False when OpenSSL cannot be initialised.
    static bool initialize();
};
