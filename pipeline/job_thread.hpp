// A thread that runs one job at a time for its owner: post() hands it the
// job, wait() waits until it has run.  What the job writes is the owner's
// to read after wait(); what the owner writes before post() is the job's to
// read.  Every post() is followed by one wait() before the next.
#ifndef PIPELINE_JOB_THREAD_HPP
#define PIPELINE_JOB_THREAD_HPP

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pbpipe {

class JobThread {
  public:
    explicit JobThread(std::function<void()> job) : job_(std::move(job))
    {
        thread_ = std::thread([this] { work(); });
    }
    // Joins the thread; a job posted and not waited for runs to its end first.
    ~JobThread()
    {
        {
            std::lock_guard hold(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    JobThread(const JobThread &) = delete;
    JobThread &operator=(const JobThread &) = delete;

    void post()
    {
        {
            std::lock_guard hold(lock_);
            posted_ = true;
            done_ = false;
        }
        wake_.notify_all();
    }
    void wait()
    {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [this] { return done_; });
        done_ = false;
    }

  private:
    void work()
    {
        std::unique_lock hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return posted_ || quit_; });
            if (posted_) {
                posted_ = false;
                hold.unlock();
                job_();
                hold.lock();
                done_ = true;
                wake_.notify_all();
                continue;
            }
            return;  // quit, nothing posted
        }
    }

    std::function<void()> job_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool posted_ = false, done_ = false, quit_ = false;
    std::thread thread_;  // last: started once the rest is made
};

}  // namespace pbpipe

#endif
