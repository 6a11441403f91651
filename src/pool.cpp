#include "pool.h"

#include <algorithm>

namespace pool {

Pool::Pool(unsigned workers) {
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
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
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    run(std::move(task), lock);
  }
}

void Pool::run(Task task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  try {
    task.run();
  } catch (...) {
    // The group's caller finds the task's result missing; a worker thread must not end.
  }
  task.run = nullptr;  // whatever the task held goes before its group is told
  lock.lock();
  if (--task.group->unfinished_ == 0) task.group->finished_.notify_all();
}

bool Pool::run_queued_of(Group& group, std::unique_lock<std::mutex>& lock) {
  auto found = std::ranges::find(queue_, &group, &Task::group);
  if (found == queue_.end()) return false;
  Task task = std::move(*found);
  queue_.erase(found);
  run(std::move(task), lock);
  return true;
}

void Group::submit(std::function<void()> task) {
  {
    std::lock_guard lock(pool_.mutex_);
    ++unfinished_;
    pool_.queue_.push_back(Pool::Task{this, std::move(task)});
  }
  pool_.wake_.notify_one();
}

void Group::wait() {
  std::unique_lock lock(pool_.mutex_);
  while (unfinished_ > 0) {
    if (!pool_.run_queued_of(*this, lock)) finished_.wait(lock);
  }
}

void Group::drop_queued() {
  std::lock_guard lock(pool_.mutex_);
  const auto dropped = std::erase_if(pool_.queue_, [this](const Pool::Task& t) { return t.group == this; });
  unfinished_ -= dropped;
  if (unfinished_ == 0) finished_.notify_all();
}

}  // namespace pool
