#include "pool.h"

#include <algorithm>
#include <utility>

namespace pool {
namespace {

// The pool whose task the thread runs, if any.
thread_local const Pool* running_in = nullptr;

}  // namespace

Pool::Pool(unsigned workers) {
  try {
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // No destructor runs for a constructor that throws: the threads started would wait for ever.
    stop();
    throw;
  }
}

Pool::~Pool() { stop(); }

void Pool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

unsigned Pool::default_size() { return std::max(std::thread::hardware_concurrency(), 1u); }

void Pool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !nested_.empty() || !queue_.empty(); });
    if (stopping_) return;
    if (auto task = next()) run(std::move(*task), lock);
  }
}

std::optional<Pool::Task> Pool::next() {
  for (auto* queue : {&nested_, &queue_}) {
    if (queue->empty()) continue;
    Task task = std::move(queue->front());
    queue->pop_front();
    return task;
  }
  return std::nullopt;
}

void Pool::run(Task task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const Pool* outer = std::exchange(running_in, this);
  std::exception_ptr thrown;
  try {
    task.run();
  } catch (...) {
    // Goes to the thread waiting for the group: a worker thread must not end.
    thrown = std::current_exception();
  }
  running_in = outer;
  task.run = nullptr;  // whatever the task held goes before its group is told
  lock.lock();
  if (thrown && !task.group->thrown_) task.group->thrown_ = std::move(thrown);
  if (--task.group->unfinished_ == 0) wake_.notify_all();
}

bool Pool::run_queued_of(Group& group, std::unique_lock<std::mutex>& lock) {
  for (auto* queue : {&nested_, &queue_}) {
    auto found = std::ranges::find(*queue, &group, &Task::group);
    if (found == queue->end()) continue;
    Task task = std::move(*found);
    queue->erase(found);
    run(std::move(task), lock);
    return true;
  }
  return false;
}

void Group::submit(std::function<void()> task) { enqueue(std::move(task), false); }

void Group::submit_first(std::function<void()> task) { enqueue(std::move(task), true); }

void Group::enqueue(std::function<void()> task, bool first) {
  {
    std::lock_guard lock(pool_.mutex_);
    auto& queue = running_in == &pool_ ? pool_.nested_ : pool_.queue_;
    Pool::Task queued{this, std::move(task)};
    if (first)
      queue.push_front(std::move(queued));
    else
      queue.push_back(std::move(queued));
    // Counted once queued: a task the queue had no memory for would be waited for in vain.
    ++unfinished_;
  }
  pool_.wake_.notify_all();  // a worker, or a task waiting for its group, takes it
}

void Group::wait() {
  if (std::exception_ptr thrown = finish()) std::rethrow_exception(thrown);
}

std::exception_ptr Group::finish() {
  std::unique_lock lock(pool_.mutex_);
  // A task of this pool waiting for its group lends its thread rather than leave a core idle: to
  // work already begun elsewhere first, else to a new outside task. What the callers submit from
  // outside bounds what such tasks hold at once. A thread of another pool only waits: running the
  // group's tasks itself would run more at once than this pool has workers.
  const bool helping = running_in == &pool_;
  if (running_in != nullptr && !helping) {
    pool_.wake_.wait(lock, [this] { return unfinished_ == 0; });
    return std::exchange(thrown_, nullptr);
  }
  while (unfinished_ > 0) {
    if (pool_.run_queued_of(*this, lock)) continue;
    if (helping) {
      if (auto task = pool_.next()) {
        pool_.run(std::move(*task), lock);
        continue;
      }
    }
    pool_.wake_.wait(lock);
  }
  return std::exchange(thrown_, nullptr);
}

void Group::drop_queued() {
  std::lock_guard lock(pool_.mutex_);
  const auto of_this = [this](const Pool::Task& t) { return t.group == this; };
  unfinished_ -= std::erase_if(pool_.nested_, of_this) + std::erase_if(pool_.queue_, of_this);
  if (unfinished_ == 0) pool_.wake_.notify_all();
}

}  // namespace pool
