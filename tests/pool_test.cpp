// The workers that read photos side by side: every task runs, a task that waits for tasks of its
// own never starves the pool, a task that throws ends neither its worker nor its group and its
// exception reaches the waiting thread, no more run at once than the pool has workers, a pool the
// system refuses a thread ends the threads it started, and a task the queue has no memory for
// leaves its group able to finish.

#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "library.h"
#include "serve.h"
#include "support/processes.h"
#include "support/tempdir.h"

namespace {

// Set while the calling thread's allocations are refused, as on a computer short of memory.
thread_local bool allocations_refused = false;

class RefusedAllocations {
 public:
  RefusedAllocations() { allocations_refused = true; }
  ~RefusedAllocations() { allocations_refused = false; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

}  // namespace

// The address sanitizer brings its own allocator and ends the program where one fails; its build
// skips the tests that refuse memory.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  if (allocations_refused) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Inlined where a `new` is in sight, the free looks to the compiler like a mismatch: it pairs with
// the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// Holds the thread until the flag is set or the time is up, whichever comes first.
void spin_until(const std::atomic<bool>& flag, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// A pool whose third thread the system refuses ends the two it started before it says so: left
// waiting for a stop that never comes, they would hold its caller for ever.
TEST(Pool, APoolWhoseThreadIsRefusedEndsTheThreadsItStartedAndThrows) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  // The child and two threads.
  const int code = testsupport::exit_code_with_tasks(3, [] {
    try {
      pool::Pool workers(4);
    } catch (const std::system_error& e) {
      return e.code() == std::errc::resource_unavailable_try_again ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0) << "1: no thread was refused; 2: another failure; -1: the pool never ended";
}

TEST(Pool, TasksThatWaitForTheirOwnTasksFinishOnOneWorker) {
  pool::Pool workers(1);
  std::vector<int> results(4, 0);
  pool::Group outer(workers);
  for (int i = 0; i < 4; ++i) {
    outer.submit([&, i] {
      // The only worker runs this task; it runs the inner ones itself while it waits.
      pool::Group inner(workers);
      std::atomic<int> sum = 0;
      for (int j = 1; j <= 3; ++j) inner.submit([&sum, j] { sum += j; });
      inner.wait();
      results[std::size_t(i)] = sum + i;
    });
  }
  outer.wait();
  EXPECT_EQ(results, (std::vector<int>{6, 7, 8, 9}));
}

TEST(Pool, ATaskThatThrowsEndsNeitherItsWorkerNorItsGroup) {
  pool::Pool workers(2);
  std::atomic<int> ran = 0;
  pool::Group group(workers);
  for (int i = 0; i < 6; ++i) {
    group.submit([&ran, i] {
      if (i % 2 == 0) throw std::runtime_error("broken photo " + std::to_string(i));
      ++ran;
    });
  }
  // Every task has run when the waiting thread gets one of the exceptions, once.
  try {
    group.wait();
    ADD_FAILURE() << "the group's exception did not reach its waiting thread";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("broken photo ")) << e.what();
  }
  EXPECT_EQ(ran, 3);
  EXPECT_NO_THROW(group.wait());
  pool::Group later(workers);
  later.submit([&ran] { ++ran; });
  later.wait();
  EXPECT_EQ(ran, 4);
}

TEST(Pool, AGroupLeftWithoutWaitingDropsWhatItsTasksThrew) {
  pool::Pool workers(1);
  std::atomic<bool> ran = false;
  {
    pool::Group group(workers);
    group.submit([] { throw std::runtime_error("never seen"); });
    group.submit([&ran] { ran = true; });
  }
  EXPECT_TRUE(ran);
}

TEST(Pool, DroppedTasksNeverRun) {
  pool::Pool workers(1);
  std::atomic<bool> release = false;
  std::atomic<int> ran = 0;
  pool::Group blocker(workers);
  blocker.submit([&release] {
    while (!release) std::this_thread::yield();
  });
  pool::Group dropped(workers);
  for (int i = 0; i < 3; ++i) dropped.submit([&ran] { ++ran; });
  dropped.drop_queued();
  dropped.wait();  // nothing left to wait for
  release = true;
  blocker.wait();
  EXPECT_EQ(ran, 0);
  EXPECT_GE(pool::Pool::default_size(), 1u);
}

// A pool's one worker, held busy until the test has queued its tasks, and the order they ran in.
class HeldWorker {
 public:
  HeldWorker() {
    blocker_.submit([this] {
      while (!release_) std::this_thread::yield();
    });
  }

  pool::Pool& pool() { return workers_; }
  void note(std::string what) {
    std::lock_guard lock(order_mutex_);
    order_.push_back(std::move(what));
  }
  // Releases the worker and gives the order once `count` tasks ran. Waiting for their groups would
  // run their queued tasks on this thread: the one worker alone runs them.
  std::vector<std::string> order_of(std::size_t count) {
    release_ = true;
    for (;;) {
      std::lock_guard lock(order_mutex_);
      if (order_.size() == count) return order_;
    }
  }

 private:
  pool::Pool workers_{1};
  std::atomic<bool> release_ = false;
  std::mutex order_mutex_;
  std::vector<std::string> order_;
  pool::Group blocker_{workers_};
};

TEST(Pool, TasksSubmittedByARunningTaskGoBeforeThoseFromOutside) {
  HeldWorker worker;
  pool::Group outside(worker.pool());
  pool::Group inner(worker.pool());
  outside.submit([&] {
    worker.note("begun");
    inner.submit([&] { worker.note("its own 1"); });
    inner.submit([&] { worker.note("its own 2"); });
  });
  outside.submit([&] { worker.note("next"); });
  EXPECT_EQ(worker.order_of(4), (std::vector<std::string>{"begun", "its own 1", "its own 2", "next"}));
}

TEST(Pool, ATaskSubmittedFirstGoesBeforeTheQueuedOnes) {
  HeldWorker worker;
  pool::Group queued(worker.pool());
  queued.submit([&] { worker.note("first queued"); });
  queued.submit([&] { worker.note("second queued"); });
  queued.submit_first([&] { worker.note("long"); });
  EXPECT_EQ(worker.order_of(3), (std::vector<std::string>{"long", "first queued", "second queued"}));
}

TEST(Pool, ATaskOfAnotherPoolWaitsForAGroupWithoutRunningItsTasks) {
  pool::Pool readings(1);
  pool::Pool workers(1);
  std::atomic<bool> submitted = false, release = false;
  std::thread::id reader, runner;
  pool::Group blocker(workers);
  blocker.submit([&release] {
    while (!release) std::this_thread::yield();
  });
  pool::Group reading(readings);
  reading.submit([&] {
    reader = std::this_thread::get_id();
    pool::Group runs(workers);
    runs.submit([&runner] { runner = std::this_thread::get_id(); });
    submitted = true;
    runs.wait();
  });
  // The one worker stays busy a while after the reading started waiting; the run waits for it.
  while (!submitted) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  reading.wait();
  blocker.wait();
  EXPECT_NE(runner, reader);
}

TEST(Pool, WorkRunOnAPoolGivesItsResultOrThrowsWhatItThrew) {
  pool::Pool decoders(1);
  EXPECT_EQ(pool::run_on(decoders, [] { return std::string("decoded"); }), "decoded");
  try {
    (void)pool::run_on(decoders, []() -> std::string { throw std::runtime_error("broken photo"); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken photo");
  }
  EXPECT_EQ(pool::run_on(decoders, [] { return 7; }), 7);  // the worker lives on
}

TEST(Pool, ATaskWaitingForItsGroupHelpsWithWorkBegunElsewhere) {
  pool::Pool workers(2);
  std::atomic<bool> outer_started = false, inner_started = false, helped = false;
  std::thread::id waiter, helper;
  pool::Group outer(workers);
  pool::Group inner(workers);
  pool::Group elsewhere(workers);
  outer.submit([&] {
    waiter = std::this_thread::get_id();
    outer_started = true;
    // Its own task runs on the other worker, which then asks for work only a helper can do.
    inner.submit([&] {
      inner_started = true;
      elsewhere.submit([&] {
        helper = std::this_thread::get_id();
        helped = true;
      });
      spin_until(helped, std::chrono::seconds(20));
    });
    while (!inner_started) std::this_thread::yield();
    inner.wait();
  });
  // Waiting before a worker took it would run it on this thread, beside two idle workers.
  while (!outer_started) std::this_thread::yield();
  outer.wait();
  elsewhere.wait();
  EXPECT_EQ(helper, waiter);
}

TEST(Pool, ATaskWaitingWithNoBegunWorkLeftStartsAQueuedOutsideTask) {
  pool::Pool workers(2);
  std::atomic<bool> run_started = false, next_ran = false;
  std::thread::id waiter, runner;
  pool::Group photo(workers);
  pool::Group runs(workers);
  photo.submit([&] {
    waiter = std::this_thread::get_id();
    // Its one run goes to the other worker and holds it until the next photo has been read.
    runs.submit([&] {
      run_started = true;
      spin_until(next_ran, std::chrono::seconds(20));
    });
    while (!run_started) std::this_thread::yield();
    runs.wait();
  });
  while (!run_started) std::this_thread::yield();
  pool::Group next(workers);
  next.submit([&] {
    runner = std::this_thread::get_id();
    next_ran = true;
  });
  // Not waited for at once: a caller outside the pool runs its own group's queued tasks.
  spin_until(next_ran, std::chrono::seconds(30));
  next.wait();
  photo.wait();
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(runner, waiter);
}

// A job that queues tasks behind its pool's one worker, held busy, with its allocations refused:
// the queue grows until it needs a block of memory it does not get. Everything it uses is its own,
// so a job left hanging refers to nothing of the test.
Result<nlohmann::json> queue_until_memory_is_refused(library::Library&, const serve::JobProgress&) {
  pool::Pool workers(1);
  std::latch release(1);
  pool::Group held(workers);
  held.submit([&release] { release.wait(); });
  std::atomic<int> ran = 0;
  pool::Group group(workers);
  // The worker goes on before the group waits, so only a task counted but never queued can keep
  // the wait from ending.
  struct Release {
    std::latch& latch;
    ~Release() { latch.count_down(); }
  } release_on_exit{release};
  {
    RefusedAllocations refused;
    // A lambda holding one pointer needs no memory of its own: only the queue asks for some.
    for (int i = 0; i < 1000; ++i) group.submit([&ran] { ++ran; });
  }
  return nlohmann::json{{"queued", "all"}};
}

// A task the queue has no memory for is not waited for: the job ends with the system's words
// rather than hang in the group's wait for a task that was never queued.
TEST(ShortOfMemoryGroup, ATaskTheQueueHasNoMemoryForEndsTheJobWithTheSystemsWords) {
  if (!testsupport::memory_limits_work()) GTEST_SKIP() << testsupport::memory_limits_unusable;
  testsupport::TempDir dir;
  serve::Jobs jobs(dir / "library.sqlite");
  ASSERT_TRUE(jobs.start(serve::JobKind::Analyze, "", queue_until_memory_is_refused));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto status = jobs.snapshot();
  while (status["running"].get<bool>() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = jobs.snapshot();
  }
  ASSERT_FALSE(status["running"].get<bool>()) << "the job hangs waiting for its group";
  EXPECT_EQ(status["error"], "Il computer non ha potuto continuare il lavoro: Cannot allocate memory");
  EXPECT_EQ(status["report"], nullptr);
}

}  // namespace
