#pragma once

// Nested waits: how this program waits, and the one rule that goes with it.
//
// A long job (a scale exchange, a port scan, a programming run, a download, the banner, the
// published checksum, and in the window program the connectivity probe and the gateway's
// questions) waits in a nested event loop on the window thread, so the windows repaint and answer
// while it waits; the command line asks the gateway with the blocking HttpClient::fetch. The
// price of a nested wait: clicks, timers and close boxes run during it and can reach the job's code again,
// or want to stop it. So:
//  - a job that waits holds a Reentry on its owner's flag for as long as it runs; a call that
//    finds the flag set is a call from inside the wait and returns at once, starting nothing;
//  - whatever must stop or wake a job in progress reaches it through its owner's pointer, which
//    an ActiveJob sets for the job's life and clears after, so it never points at a job that
//    has ended.

// Holds `flag` set for its life. `entered()` is false when the flag was set already.
class Reentry {
public:
    explicit Reentry(bool& flag) : flag_(flag), entered_(!flag) { flag_ = true; }
    ~Reentry() { release(); }
    Reentry(const Reentry&) = delete;
    Reentry& operator=(const Reentry&) = delete;

    bool entered() const { return entered_; }
    // Clears the flag before the scope ends: the job is over and what follows may start another.
    void release() {
        if (entered_) flag_ = false;
        entered_ = false;
    }

private:
    bool& flag_;
    bool entered_;
};

// Points `slot` at `job` for its life, and back at nothing afterwards.
template <class T>
class ActiveJob {
public:
    ActiveJob(T*& slot, T& job) : slot_(slot) { slot_ = &job; }
    ~ActiveJob() { slot_ = nullptr; }
    ActiveJob(const ActiveJob&) = delete;
    ActiveJob& operator=(const ActiveJob&) = delete;

private:
    T*& slot_;
};
