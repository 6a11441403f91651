#pragma once
// A fixed set of worker threads for work that may run side by side, and groups of tasks that a
// caller waits for. A caller waiting for its group runs the group's queued tasks itself, so a task
// may wait for tasks it submitted without every worker waiting on a queue nobody serves. Tasks
// submitted by a running task go before those submitted from outside: work already begun is
// finished first, and what it holds is freed sooner. A task waiting for its group meanwhile runs
// other tasks, begun work first, so tasks may wait only for groups they submitted to themselves.
// A thread of another pool waiting for a group only waits: the group's own workers run its tasks,
// so no more of them run at once than the pool has workers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace pool {

class Group;

class Pool {
 public:
  // At least one worker. When the system refuses a thread (std::system_error) or memory for it,
  // throws that once the threads already started have ended.
  explicit Pool(unsigned workers);
  // Waits for the running tasks; tasks still queued then are dropped.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return unsigned(threads_.size()); }

  // One worker per core.
  static unsigned default_size();

 private:
  friend class Group;
  struct Task {
    Group* group;
    std::function<void()> run;
  };

  void work();
  // Ends the workers once their running tasks are done.
  void stop();
  // The next task to run, taken from the queues; the lock is held.
  std::optional<Task> next();
  // Runs a task of the group taken from the queue, with the lock held on entry and exit; false
  // when the group has none queued.
  bool run_queued_of(Group& group, std::unique_lock<std::mutex>& lock);
  void run(Task task, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  // Told of every task submitted and every group finished.
  std::condition_variable wake_;
  std::deque<Task> nested_;  // submitted by running tasks
  std::deque<Task> queue_;   // submitted from outside
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Tasks submitted together. A task that throws counts as run, and its exception reaches the
// thread that waits for the group, as if the task had run there.
class Group {
 public:
  explicit Group(Pool& pool) : pool_(pool) {}
  // Waits for every task of the group; what they threw is dropped.
  ~Group() { (void)finish(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // When the queue has no memory for the task, throws std::bad_alloc and leaves the group as it
  // was; submit_first likewise.
  void submit(std::function<void()> task);
  // Submits a task that goes before every task queued: for a long task that would otherwise
  // start late and be the last to end.
  void submit_first(std::function<void()> task);
  // Returns once every submitted task has run or been dropped, then throws what the first task
  // to throw threw.
  void wait();
  // Drops the group's tasks that have not started.
  void drop_queued();

 private:
  friend class Pool;
  // Queues the task: behind those of its kind, or before every queued task when first.
  void enqueue(std::function<void()> task, bool first);
  // Waits for every task; answers what the first task to throw threw, if one did.
  std::exception_ptr finish();

  Pool& pool_;
  std::size_t unfinished_ = 0;  // guarded by the pool's mutex
  std::exception_ptr thrown_;   // guarded too
};

// Has the pool run the work and gives its result, or throws what it threw: for work whose memory
// should stay with the pool's threads. A caller outside every pool may run it itself.
template <class Work, class Result = std::invoke_result_t<Work>>
Result run_on(Pool& pool, Work work) {
  std::optional<Result> made;
  Group group(pool);
  group.submit([&] { made.emplace(work()); });
  group.wait();
  return std::move(*made);
}

}  // namespace pool
